// Many threads calling the USB-key manager while tokens are plugged and unplugged and the module is finalized
// and loaded again. Bounded loops and a watchdog: the run must end, without a crash, with every operation
// either done or failed with an error. scripts/sanitize runs it under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include <spdlog/spdlog.h>

#include "dastrin/foundation/message.h"
#include "dastrin/keys/ukey.h"
#include "tests/support/softhsm.h"

namespace {

using namespace std::chrono_literals;

TEST(UKeyStress, ManyThreadsWhileTokensComeAndGo) {
  (void)spdlog::default_logger();  // made before any thread of the manager logs
  testsupport::SoftHsm hsm;
  auto a = hsm.AddToken("alpha", "12345678", "1111");
  auto b = hsm.AddToken("beta", "12345678", "1111");
  const CK_SLOT_ID slots[] = {a.slot, b.slot, 0x7FFF0000};

  dastrin::p11::Options o;
  o.change_wait = 150ms;
  o.wait_failure_pause = 50ms;
  dastrin::p11::Manager m(o);
  m.WaitHotPlug(hsm.bin().string());
  ASSERT_TRUE(m.CheckUKeyExist(true));

  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    auto until = std::chrono::steady_clock::now() + 240s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    if (!done) {
      ADD_FAILURE() << "stress run hangs";
      std::abort();
    }
  });

  std::atomic<int> ok{0}, failed{0};
  auto count = [&](bool good) { (good ? ok : failed)++; };
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 25; ++i) {
        CK_SLOT_ID slot = slots[rng() % 3];
        switch (rng() % 8) {
          case 0: count(m.CheckUKeyExist(true).has_value()); break;
          case 1: count(m.CheckUKeyExist(false).has_value()); break;
          case 2: count(m.GetUKeyInfo(slot).has_value()); break;
          case 3: {
            if (t % 3 != 0) break;  // key generation is slow; a few threads do it
            auto s = m.GenKeyPair(slot, "1111", "stress");
            count(s.has_value());
            if (s) {
              uint8_t digest[32] = {1};
              count((*s)->Sign(digest, NID_sha256).has_value());
              if (rng() % 2) (*s)->Finalize();
            }
            break;
          }
          case 4:
            if (rng() % 4 == 0) m.Finalize();
            break;
          case 5: count(m.Init().has_value()); break;
          case 6: (void)m.Tokens(); break;
          case 7: count(m.GetUKeyInfo(a.slot).has_value()); break;
        }
      }
    });
  }
  std::thread plugger([&] {
    for (int i = 0; i < 30; ++i) {
      CK_SLOT_ID slot = i % 2 ? a.slot : b.slot;
      hsm.shim().Unplug(slot);
      std::this_thread::sleep_for(10ms);
      hsm.shim().Plug(slot);
      std::this_thread::sleep_for(10ms);
    }
  });
  for (auto& w : workers) w.join();
  plugger.join();
  done = true;
  watchdog.join();
  std::printf("stress: %d operations done, %d failed with an error\n", ok.load(), failed.load());
  EXPECT_GT(ok.load(), 0);

  // Afterwards the manager still works: both tokens are back in the survey.
  auto map = m.CheckUKeyExist(true);
  ASSERT_TRUE(map) << map.error().Message();
  EXPECT_EQ(map->count(a.slot), 1u);
  EXPECT_EQ(map->count(b.slot), 1u);
}

}  // namespace
