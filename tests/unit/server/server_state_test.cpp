// The state create_server builds for a running server, made by the one function that builds it.
#include <gtest/gtest.h>

#include "platform/fake_clipboard.h"
#include "server/server.h"
#include "support/test_server.h"

namespace orvo::server {
namespace {

TEST(ServerState, HoldsEverythingTheRoutesAndSessionsUse) {
  ServerConfig config;
  config.fps = 25;
  config.dev_password = "dev-token";
  auto clipboard = std::make_shared<platform::clipboard::FakeClipboard>();
  config.clipboard = clipboard;
  auto backend = std::make_shared<testing::StubBackend>();
  const ServerPools pools = make_server_pools(1);
  AuthState auth;
  auth.salt = "salt";
  auth.password_digest = salted_digest("salt", "secret-pass");
  auto shutdown = std::make_shared<sync::Watch<bool>>(false);

  const auto state = assemble_server_state(config, backend, pools,
                                           {.host_instance = "instance",
                                            .auth = std::move(auth),
                                            .shutdown = shutdown,
                                            .port = 9000,
                                            .lan_allowed = true,
                                            .dev_no_auth = false});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->clipboard, clipboard);
  EXPECT_EQ(state->clipboard_pool, pools.clipboard);
  ASSERT_TRUE(state->clipboard_pool);
  EXPECT_EQ(state->pool, pools.blocking);
  ASSERT_TRUE(state->hub);
  EXPECT_EQ(state->hub->backend(), backend);
  EXPECT_EQ(state->shutdown, shutdown);
  EXPECT_EQ(state->frame_interval, std::chrono::milliseconds(40));
  EXPECT_EQ(state->host_instance, "instance");
  EXPECT_EQ(state->port, 9000);
  EXPECT_TRUE(state->lan_allowed);
  EXPECT_FALSE(state->dev_no_auth);
  EXPECT_EQ(state->dev_token, "dev-token");
  EXPECT_TRUE((*state->auth.lock())->verify_password("secret-pass"));
  EXPECT_EQ(state->clock, config.clock);
  EXPECT_EQ(state->random, config.random);

  // The hub posts a viewer's release to the blocking pool.
  auto lease = state->hub->register_viewer();
  ASSERT_TRUE(lease);
  auto released = (*lease)->released();
  lease->reset();
  released->wait();
  EXPECT_EQ(state->hub->viewer_count(), 0u);
}

}  // namespace
}  // namespace orvo::server
