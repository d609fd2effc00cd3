/*
 * Exercises the mail page at three depths: addone, Load and Render called directly, ServeHTTP
 * called with a hand-built request and a recorder, and whole requests sent through the Get and Do
 * of the apptest::Service fixture. The loader tests use the compiled-in files() tree for success
 * and testing::broken() for a load that fails halfway. Tests that load the broken tree install a
 * log sink first and remove it right afterwards.
 */
#include "quorvel/app/mailadm/mailadm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/http/httptest.hpp"
#include "platform/log/log.hpp"
#include "quorvel/app/servicetest.hpp"

namespace quorvel::mailadm {
namespace testing {
// Declared outside the anonymous namespace because it needs external linkage: a declaration inside
// it would name a different function, private to this file.
const platform::embed::FS& broken();
}  // namespace testing
namespace {

// Accepted input is printed anew from its number, so "+7" loses its sign and "007" its zeros on
// the way to "8". Rejected input must come back byte for byte, blanks included.
TEST(AddOne, ReadsOnlyPlainSigned64BitDecimals) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"41", "42"},
      {"-1", "0"},
      {"+7", "8"},
      {"0", "1"},
      {"-9223372036854775808", "-9223372036854775807"},
      {"9223372036854775806", "9223372036854775807"},
      // The successor of the largest value: exact, never wrapped around.
      {"9223372036854775807", "9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"},  // out of range: unchanged
      {"-9223372036854775809", "-9223372036854775809"},
      {"007", "8"},
      {"", ""},
      {"abc", "abc"},
      {" 7", " 7"},
      {"7 ", "7 "},
      {"+-7", "+-7"},
      {"1_000", "1_000"},
      {"1,000", "1,000"},
      {"0x10", "0x10"},
      {"1e3", "1e3"},
      {"+", "+"},
      {"-", "-"},
      {"\xd9\xa3", "\xd9\xa3"},  // an Arabic-Indic digit is not a decimal digit here
  };
  // The message quotes the input, so a failing case with a leading or trailing blank can be told
  // from its neighbour.
  for (const auto& c : cases) EXPECT_EQ(addone(c.in), c.out) << "addone(\"" << c.in << "\")";
}

// A tree whose second page does not parse: a.tpl fills the layout, b.tpl is broken, c.tpl is
// never reached.
TEST(LoadTemplates, StopsAtTheFirstBrokenPageAndLogsIt) {
  std::string logged;
  // The sink holds a reference to logged, so it must not stay installed once this test returns.
  platform::log::SetSink([&](std::string_view line) { logged += line; });
  internal::PageSets sets;
  platform::Error err = internal::Load(testing::broken(), sets);
  // Removed before the first ASSERT, which could leave the function early with the sink still
  // pointing at a dead local.
  platform::log::SetSink(nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("pages/b.tpl"), std::string::npos) << err.Message();
  EXPECT_NE(logged.find(err.Message()), std::string::npos) << logged;
  // One newline means one log line: Load prints the message once and returns without trying c.tpl.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;

  std::string out;
  // The set of a.tpl was put in the table before b.tpl failed, so it still renders. The main
  // element comes from the layout, the paragraph from the page included as its content; line
  // breaks survive because the templates are parsed with DO_NOT_STRIP.
  EXPECT_TRUE(internal::Render(sets, "a.tpl", nullptr, out));
  EXPECT_EQ(out, "<main><p>a</p>\n</main>\n");
  // The set of b.tpl was under construction when Load returned and never entered the table, so
  // Render fails at the lookup, before any expansion.
  EXPECT_FALSE(internal::Render(sets, "b.tpl", nullptr, out));
  EXPECT_FALSE(internal::Render(sets, "c.tpl", nullptr, out));
}

TEST(LoadTemplates, SetsAreIndependentAndEachPageHasItsOwnContent) {
  internal::PageSets sets;
  ASSERT_FALSE(internal::Load(files(), sets));
  // Layouts are parsed into the cache of each page's set and get no entry of their own, so two
  // pages give two sets.
  ASSERT_EQ(sets.sets.size(), 2u);
  std::string home, edit;
  ASSERT_TRUE(internal::Render(sets, "home.tpl", nullptr, home));
  platform::http::Values q;
  q.Add("times", "3");
  ASSERT_TRUE(internal::Render(sets, "edit.tpl", &q, edit));
  EXPECT_NE(home.find("Click Me!"), std::string::npos);
  // Without a layout directive the set's entry stays the page itself, so expansion starts at the
  // fragment.
  EXPECT_EQ(edit.find("<html"), std::string::npos) << "the fragment has no layout";
  EXPECT_EQ(edit.find("Click Me!"), std::string::npos);
}

// Each service value owns its table, shared with its copies (the handler that RegisterHTTP
// mounts): one not loaded answers 500 beside one that is, and loading is done once.
TEST(LoadTemplates, TableBelongsToTheServiceValue) {
  mailadm loaded, other;
  EXPECT_FALSE(loaded.loadTemplates());
  // The second call skips the load and returns an empty error; it would do so after a failed load
  // too.
  EXPECT_FALSE(loaded.loadTemplates());
  // Copying the service copies the shared pointer, so both values see the same table and the same
  // loaded flag.
  mailadm copy(loaded);
  // Nothing ever loads the table of other, so its loaded flag stays false and ServeHTTP takes the
  // error branch.
  for (auto [m, want] : {std::pair<mailadm*, int>{&loaded, 200}, {&copy, 200}, {&other, 500}}) {
    platform::http::ResponseRecorder w;
    platform::http::Request r;
    r.method = "GET";
    r.url.path = "/mailadm/clicked";
    m->ServeHTTP(w, r);
    // The handler sets no status on success, which leaves 0 in the recorder; that counts as 200
    // here.
    EXPECT_EQ(w.status == 0 ? 200 : w.status, want);
  }
}

// Threads render at once from one table: each gets its own values back, and a second
// table of the same pages renders apart from the first.
TEST(LoadTemplates, ThreadsRenderTheirOwnValuesAtOnce) {
  internal::PageSets first, second;
  ASSERT_FALSE(internal::Load(files(), first));
  platform::log::SetSink([](std::string_view) {});
  EXPECT_TRUE(internal::Load(testing::broken(), second));  // a.tpl loads, then b.tpl fails
  platform::log::SetSink(nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t; the tables and
    // the counter are shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      std::string out, a;
      for (int i = 0; i < 200; ++i) {
        platform::http::Values q;
        // With i below 200, the ranges of the threads never meet: thread 3 uses 3000 to 3199. A
        // value leaking from another thread would therefore show up as a mismatch.
        q.Add("times", std::to_string(t * 1000 + i));
        // For 3005 the text must hold "Clicked 3005 times!" and "times=3006" with its closing
        // quote, which rules out a longer number that merely starts the same way.
        if (!internal::Render(first, "edit.tpl", &q, out) ||
            out.find("Clicked " + std::to_string(t * 1000 + i) + " times!") == std::string::npos ||
            out.find("times=" + std::to_string(t * 1000 + i + 1) + "\"") == std::string::npos) {
          // Mismatches are counted and checked once after the join, where up to 1600 separate
          // failures could be reported otherwise.
          ++wrong;
        }
        // A non-null query makes Render expand the template on each call, bypassing the text kept
        // by RenderWithoutData, so this stresses expansion as well.
        if (!internal::Render(second, "a.tpl", &q, a) || a != "<main><p>a</p>\n</main>\n") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

using MailAdm = apptest::Service;

// The two values are passed separately because only the link goes through addone; the label shows
// the query's value as it came, apart from escaping.
std::string Fragment(const std::string& hx, const std::string& shown) {
  return "<button hx-get=\"/mailadm/clicked?times=" + hx + "\" hx-swap=\"outerHTML\">Clicked " +
         shown + " times!</button>\n";
}

TEST_F(MailAdm, ClickFragmentForTheQuery) {
  struct Case {
    std::string query;  // after "?" (empty: no query)
    std::string hx;     // what follows "times=" in hx-get
    std::string shown;  // what stands between "Clicked " and " times!"
  } cases[] = {
      {"times=41", "42", "41"},
      {"", "", ""},
      {"times=", "", ""},
      {"times=abc", "abc", "abc"},
      {"times=-1", "0", "-1"},
      {"times=%2B7", "8", "+7"},
      {"times=+7", " 7", " 7"},  // "+" decodes to a blank: not a number
      {"times=%207%20", " 7 ", " 7 "},
      {"times=5&times=9", "6", "5"},
      {"other=1&times=2", "3", "2"},
      {"times=9223372036854775807", "9223372036854775808", "9223372036854775807"},
      {"times=99999999999999999999", "99999999999999999999", "99999999999999999999"},
      {"times=%3Cb%3E", "&lt;b&gt;", "&lt;b&gt;"},
      {"times=%22%3E%3Cscript%3E", "&quot;&gt;&lt;script&gt;", "&quot;&gt;&lt;script&gt;"},
      {"times=%27x%26y", "&#39;x&amp;y", "&#39;x&amp;y"},
  };
  for (const auto& c : cases) {
    // An empty query drops the question mark too, so a missing "times" and an empty one are
    // separate requests with the same expected answer.
    std::string target = "/mailadm/clicked" + (c.query.empty() ? "" : "?" + c.query);
    auto r = Get(target);
    EXPECT_EQ(r.status, 200) << target;
    // ServeHTTP sets no Content-Type, so this value is chosen outside the handler: the bare button
    // gets plain text, while the full page gets HTML.
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(r.body, Fragment(c.hx, c.shown)) << target;
  }
}

TEST_F(MailAdm, FragmentIgnoresMethodAndBody) {
  // The form body also carries a "times", but the count comes from the URL alone: 3 gives 4, not
  // 101.
  auto r = Do("POST", "/mailadm/clicked?times=3",
              "Content-Type: application/x-www-form-urlencoded\r\n", "times=100");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Fragment("4", "3"));
  r = Do("POST", "/mailadm/clicked", "Content-Type: application/x-www-form-urlencoded\r\n",
         "times=100");
  EXPECT_EQ(r.body, Fragment("", ""));
}

TEST_F(MailAdm, EveryOtherPathIsTheHomePage) {
  auto home = Get("/mailadm/");
  ASSERT_EQ(home.status, 200);
  EXPECT_EQ(home.Header("Content-Type"), "text/html; charset=utf-8");
  // The handler compares the whole path, so the trailing slash in "/mailadm/clicked/" is enough to
  // get the home page. A query on any such path is never read.
  for (const char* target :
       {"/mailadm/inbox", "/mailadm/clicked/", "/mailadm/?times=5", "/mailadm/a/b/c"}) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, home.body) << target;
  }
  // The route is mounted with its trailing slash; the bare name is redirected there before the
  // handler runs.
  auto r = Get("/mailadm");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/mailadm/");
}

TEST_F(MailAdm, HomePageHasLayoutMenuMessagesAndButton) {
  const std::string page = Get("/mailadm/").body;
  for (const char* part : {
           "<html lang=\"en\">",
           "<meta charset=\"utf-8\">",
           "content=\"width=device-width, initial-scale=1.0\"",
           "content=\"Mail Admin.\"",
           "<title>mailadm</title>",
           "<link rel=\"stylesheet\" href=\"/layout.css\" crossorigin=\"anonymous\">",
           "<link rel=\"apple-touch-icon\" sizes=\"180x180\" href=\"/apple-touch-icon.png\">",
           "<link rel=\"manifest\" href=\"/site.webmanifest\">",
           "<body id=\"layout\" class=\"content pure-g\">",
           "<nav id=\"nav\" class=\"pure-u\">",
           "<input type=\"checkbox\" id=\"menu-toggle\">",
           "<label for=\"menu-toggle\" class=\"menu-button-container\"><span "
           "class=\"menu-button\"></span></label>",
           "<button class=\"primary-button pure-button\">Compose</button>",
           "Inbox <span class=\"email-count\">(2)</span>",
           "<li class=\"pure-menu-heading\">Labels</li>",
           "<span class=\"email-label-travel\"></span>Travel",
           "<div id=\"list\" class=\"pure-u-1\">",
           "class=\"email-item email-item-selected pure-g\"",
           "class=\"email-item email-item-unread pure-g\"",
           "<section id=\"main\" class=\"pure-u-1\">",
           "<h2>What is this?</h2>",
           "<button hx-get=\"/mailadm/clicked?times=1\" hx-swap=\"outerHTML\">Click Me!</button>",
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // Counts occurrences by searching again one byte past each hit.
  auto count = [&](const std::string& s) {
    int n = 0;
    for (auto at = page.find(s); at != std::string::npos; at = page.find(s, at + 1)) ++n;
    return n;
  };
  // The opening quote and the trailing blank make this match once per message, though a class list
  // such as "email-item email-item-selected" holds the name twice. The next five counts must agree
  // with it, one picture, sender, subject and text per message.
  EXPECT_EQ(count("class=\"email-item "), 5);
  EXPECT_EQ(count("<img width=\"64\" height=\"64\""), 5);
  EXPECT_EQ(count("src=\"/img/common/"), 5);
  EXPECT_EQ(count("<h5 class=\"email-name\">"), 5);
  EXPECT_EQ(count("<h4 class=\"email-subject\">"), 5);
  EXPECT_EQ(count("<p class=\"email-desc\">"), 5);
  EXPECT_EQ(count("class=\"pure-menu-link\""), 8);
}

}  // namespace
}  // namespace quorvel::mailadm
