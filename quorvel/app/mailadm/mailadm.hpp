// mailadm: the mail administration page, a three-column mock-up of a mail client rendered from
// templates compiled into the program, with one interactive part, a click counter driven by
// htmx requests for "/mailadm/clicked?times=N".
//
// The templates are loaded once per service value (loadTemplates, called when the route is
// mounted; the handler mounted is a copy that shares them) into one independent ctemplate cache
// per page set; after that they are only read, so any number of requests render at once. The
// service keeps no state between requests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/mux/service.hpp"
#include "pkg/service/service.hpp"
#include "platform/embed/embed.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/handler.hpp"

namespace quorvel::mailadm {

// The compiled-in templates: "layouts/main.tpl", "pages/edit.tpl", "pages/home.tpl".
const platform::embed::FS& files();

class mailadm : public kelvane::service::Service,
                public kelvane::mux::HTTPService,
                public platform::http::Handler {
 public:
  mailadm();
  // Mounts a copy of the service, which shares its templates, under "/mailadm/", traced as
  // "mailadm", then loads the templates.
  void RegisterHTTP(platform::http::ServeMux& mux) override;
  // "/mailadm/clicked" answers the click fragment for the query's first "times"; every other
  // path the home page. Sets no status; its one header is "Cache-Control: no-store" (a
  // rendered page is never kept); a request body is never read. Answers 500 while the
  // templates are not loaded.
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;

  // Loads the page sets of files() into the table of this value and its copies, once; later
  // calls return no error at once, even after a failed load.
  platform::Error loadTemplates();

 private:
  struct Templates;
  std::shared_ptr<Templates> templates_;
};

// The decimal text plus one when text is a 64-bit decimal integer with an optional sign and
// nothing else; otherwise text unchanged (also on overflow).
std::string addone(std::string_view text);

namespace internal {

struct PageSet;

// Page sets by page file name ("edit.tpl", "home.tpl"), each with its own template cache.
struct PageSets {
  PageSets();
  ~PageSets();
  std::map<std::string, std::unique_ptr<PageSet>, std::less<>> sets;
};

// Loads every page of fs ("pages/*" with "layouts/*.tpl") into sets, in name order. On a parse
// error logs one line and returns the error at once; the pages loaded before stay.
platform::Error Load(const platform::embed::FS& fs, PageSets& sets);
// Renders the set of page into out (replacing its content), with query as data, or no data
// when query is null. False when the page is absent or its expansion failed.
bool Render(const PageSets& sets, std::string_view page, const platform::http::Values* query,
            std::string& out);
// The page of sets rendered without data, made on first use and kept as long as sets; null
// when the page is absent or its expansion failed.
const std::string* RenderWithoutData(const PageSets& sets, std::string_view page);

}  // namespace internal
}  // namespace quorvel::mailadm
