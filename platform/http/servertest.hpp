// Test support: a GoogleTest fixture that serves a handler on 127.0.0.1 at a free port in the
// background and shuts the server down gracefully after the test. Not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/http/server.hpp"

namespace platform::http {

class ServingTest : public ::testing::Test {
 protected:
  // Starts serving h; call from SetUp.
  void Serve(HandlerPtr h) {
    server_ = std::make_unique<Server>("127.0.0.1:0", std::move(h));
    ASSERT_FALSE(server_->Listen());
    port_ = server_->Port();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    EXPECT_FALSE(server_->Shutdown(ctx));
    cancel();
    EXPECT_EQ(serve_.get(), ErrServerClosed);
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::future<Error> serve_;
};

}  // namespace platform::http
