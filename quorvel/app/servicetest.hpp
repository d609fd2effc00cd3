// Test support for the web applications: the real program listening on a free loopback port.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/proctest/conn.hpp"
#include "platform/proctest/process.hpp"

namespace quorvel::apptest {

class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using namespace std::chrono_literals;
    port_ = platform::proctest::FreePort();
    proc_ = new platform::proctest::Process(QUORVEL_BIN,
                                            {{"EV_HTTP", "127.0.0.1:" + std::to_string(port_)},
                                             {"EV_TRACE_ENDPOINT", std::nullopt},
                                             {"EV_TRACE_SAMPLE", std::nullopt}});
    ASSERT_TRUE(proc_->WaitFor("Listen on", 10s)) << proc_->Output();
    // "Listen on" comes just before the listener serves: wait for a first whole answer.
    for (int i = 0; i < 200 && !platform::proctest::Get(port_, "/", 1s); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  static void TearDownTestSuite() {
    using namespace std::chrono_literals;
    proc_->Kill(SIGINT);
    auto status = proc_->Wait(10s);
    EXPECT_EQ(status, std::optional<int>(0)) << proc_->Output();
    delete proc_;
    proc_ = nullptr;
  }

  // One raw request on a fresh connection; method, target and extra header lines as given.
  static platform::proctest::Response Do(const std::string& method, const std::string& target,
                                         const std::string& extra = "",
                                         const std::string& body = "") {
    using namespace std::chrono_literals;
    platform::proctest::Conn c("127.0.0.1", port_);
    EXPECT_TRUE(c.ok());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                      "Connection: close\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    auto r = c.Read(5s, method == "HEAD");
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(platform::proctest::Response{});
  }

  static platform::proctest::Response Get(const std::string& target) { return Do("GET", target); }

  static inline int port_ = 0;
  static inline platform::proctest::Process* proc_ = nullptr;
};

}  // namespace quorvel::apptest
