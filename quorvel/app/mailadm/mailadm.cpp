#include "quorvel/app/mailadm/mailadm.hpp"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_modifiers.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/telemetry/htrace.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace quorvel::mailadm {
namespace {

constexpr std::string_view kLayoutDirective = "{{!layout ";

// The fragment's variable, with its id fixed before main: a name made at run time would take
// ctemplate's process-wide name-table locks on every value set.
const ctemplate::StaticTemplateString kTimes = STS_INIT(kTimes, "times")

    // "addone" for the templates: {{times:x-addone}}. Its output is escaped like any other value.
    class AddOneModifier : public ctemplate::TemplateModifier {
  void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*,
              ctemplate::ExpandEmitter* out, const std::string&) const override {
    out->Emit(addone(std::string_view(in, inlen)));
  }
};

// The functions offered to the templates, registered with ctemplate before the first parse.
void RegisterFuncMap() {
  static const AddOneModifier kAddOne;
  static std::once_flag once;
  std::call_once(once, [] {
    ctemplate::AddModifier("x-addone", &kAddOne);
    // ctemplate never frees what it registers: only its parsed templates point at it once its
    // table is gone at exit. One such template, kept for the process's life, keeps the
    // registration reachable, as the process-lifetime state it is, when every service value
    // and its templates have gone.
    static auto* keep = new ctemplate::TemplateCache();
    constexpr std::string_view kUse = "{{v:x-addone}}";
    keep->StringToTemplateCache("x-addone", kUse.data(), kUse.size(), ctemplate::DO_NOT_STRIP);
  });
}

// The layout a page asks for with "{{!layout NAME}}", or empty.
std::string LayoutOf(std::string_view page) {
  auto at = page.find(kLayoutDirective);
  if (at == std::string_view::npos) return {};
  page.remove_prefix(at + kLayoutDirective.size());
  return std::string(page.substr(0, page.find_first_of(" :}")));
}

}  // namespace

namespace internal {

struct PageSet {
  ctemplate::TemplateCache cache;
  std::string entry;  // the template expanded first: the page's layout, else the page itself
  std::string page;   // the page's own name, "content" of the layout
  // A page rendered without data gives the same bytes each time: rendered once, on first use.
  mutable std::once_flag once;
  mutable std::string without_data;
  mutable bool without_data_ok = false;
};

PageSets::PageSets() = default;
PageSets::~PageSets() = default;

platform::Error Load(const platform::embed::FS& fs, PageSets& sets) {
  RegisterFuncMap();
  auto pages = fs.ReadDir("pages");
  if (!pages) return pages.error();
  auto layouts = fs.ReadDir("layouts");
  for (const auto& entry : *pages) {
    if (entry.is_dir) continue;
    auto set = std::make_unique<PageSet>();
    set->page = entry.name;
    set->entry = entry.name;
    // The page first, then every layout under its own file name.
    std::vector<std::pair<std::string, std::string>> sources;
    sources.emplace_back(entry.name, "pages/" + entry.name);
    if (layouts) {
      for (const auto& layout : *layouts) {
        if (!layout.is_dir && layout.name.ends_with(".tpl")) {
          sources.emplace_back(layout.name, "layouts/" + layout.name);
        }
      }
    }
    for (const auto& [key, path] : sources) {
      auto text = fs.ReadFile(path);
      if (!text || !set->cache.StringToTemplateCache(key, text->data(), text->size(),
                                                     ctemplate::DO_NOT_STRIP)) {
        auto err = platform::Error::New("template: " + path + ": " +
                                        (text ? "parse error" : text.error().Message()));
        platform::log::Println(err.Message());
        return err;
      }
      if (key == entry.name) {
        std::string layout = LayoutOf(*text);
        if (!layout.empty()) set->entry = layout;
      }
    }
    // Nothing is ever loaded into a set after this: expansion never reaches for the disk.
    set->cache.Freeze();
    sets.sets.emplace(entry.name, std::move(set));
  }
  return {};
}

namespace {

bool Expand(const PageSet& set, const platform::http::Values* query, std::string& out) {
  ctemplate::TemplateDictionary dict("mailadm");
  if (set.entry != set.page) dict.AddIncludeDictionary("content")->SetFilename(set.page);
  // The fragment reads the first "times"; a missing one is empty text.
  if (query) {
    auto times = query->Get("times");
    dict.SetValue(kTimes, ctemplate::TemplateString(times.data(), times.size()));
  }
  return set.cache.ExpandNoLoad(set.entry, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out);
}

}  // namespace

const std::string* RenderWithoutData(const PageSets& sets, std::string_view page) {
  auto it = sets.sets.find(page);
  if (it == sets.sets.end()) return nullptr;
  const PageSet& set = *it->second;
  std::call_once(set.once, [&] { set.without_data_ok = Expand(set, nullptr, set.without_data); });
  return set.without_data_ok ? &set.without_data : nullptr;
}

bool Render(const PageSets& sets, std::string_view page, const platform::http::Values* query,
            std::string& out) {
  out.clear();
  if (!query) {
    const std::string* fixed = RenderWithoutData(sets, page);
    if (fixed) out = *fixed;
    return fixed != nullptr;
  }
  auto it = sets.sets.find(page);
  return it != sets.sets.end() && Expand(*it->second, query, out);
}

}  // namespace internal

// The table of a service value's page sets, shared by its copies: published once
// loadTemplates has finished, never changed afterwards.
struct mailadm::Templates {
  std::once_flag once;
  platform::Error err;  // the load's
  internal::PageSets sets;
  std::atomic<bool> loaded{false};
};

mailadm::mailadm() : templates_(std::make_shared<Templates>()) {}

platform::Error mailadm::loadTemplates() {
  Templates& t = *templates_;
  bool first = false;
  // A load that fails is never retried: the pages loaded before the failure stay.
  std::call_once(t.once, [&] {
    first = true;
    t.err = internal::Load(files(), t.sets);
    t.loaded.store(true, std::memory_order_release);
  });
  return first ? t.err : platform::Error();
}

std::string addone(std::string_view text) {
  auto parsed = platform::text::ParseInt(text, 64);
  if (parsed.status != platform::text::ParseStatus::kOk) return std::string(text);
  // The successor of the largest value is still its exact decimal form, not a wrapped one.
  if (parsed.value == INT64_MAX) return "9223372036854775808";
  return std::to_string(parsed.value + 1);
}

void mailadm::RegisterHTTP(platform::http::ServeMux& mux) {
  // The handler is a copy of the service: it renders from the templates loaded below.
  constexpr std::string_view kRoute = "/mailadm/";
  mux.Handle(std::string(kRoute),
             kelvane::lg::Htrace(std::make_shared<mailadm>(*this), "mailadm", kRoute));
  (void)loadTemplates();
}

void mailadm::ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // Rendered pages are never kept by browsers or caches on the way.
  w.Header().Set("Cache-Control", "no-store");
  const internal::PageSets* sets =
      templates_->loaded.load(std::memory_order_acquire) ? &templates_->sets : nullptr;
  std::string out;
  bool ok = false;
  if (sets && r.url.path != "/mailadm/clicked") {
    // The home page takes no data: rendered once, then copied out. (Not WriteStatic: the page
    // lives with this service value, not for the whole process, and an answer still waiting
    // for a slow peer would outlive a value that goes.)
    if (const std::string* page = internal::RenderWithoutData(*sets, "home.tpl")) {
      w.Write(*page);
      return;
    }
  } else if (sets) {
    auto query = r.url.Query();
    // Room for a fragment at once: grown from empty as the template is written, the string
    // would be reallocated several times per request.
    out.reserve(256);
    ok = internal::Render(*sets, "edit.tpl", &query, out);
  }
  if (!ok) {
    // Only after a failed load of the templates, which the compiled-in ones never cause.
    platform::http::WriteError(w, "mailadm: page not available", 500);
    return;
  }
  w.Write(out);
}

}  // namespace quorvel::mailadm
