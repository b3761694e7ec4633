// An application that starts and stops its grab a hundred times on one SDK handle:
// each start lends new frame buffers and records, each stop releases them, and the
// host's mappings of client memory come back to where they started.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "nuvgrb/NUVGRB.h"

namespace {

TEST(GrabCycleTest, HundredStartStopCyclesLeaveTheHostsMappingsWhereTheyStarted) {
  apitest::CardHost host;
  host.Start(1);
  hNUVGRB h = NUVGRB_Init();
  ASSERT_NE(h, nullptr) << NUVGRB_CardLastError();
  ASSERT_EQ(NUVGRB_GetDMAAccessEx(h, 0), NUVGRB_OK);
  NUVGRB_CameraDataEx camera = apitest::SmallCamera();
  ASSERT_EQ(NUVGRB_PrepareEx(h, 0, &camera), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_SetBufferCountEx(h, 0, 4), NUVGRB_OK);
  NUVGRB_GrabQueueParams params{4, NUVGRB_QUEUE_DROP_OLDEST};
  // The port keeps its frame memory and its last-buffer record while the handle is
  // open: the first cycle lends them, every cycle lends a new record array.
  size_t before = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(NUVGRB_StartGrabEx(h, 0, 1, nullptr, &params), NUVGRB_OK) << i;
    if (i % 10 == 0) host.Frame(0);
    ASSERT_EQ(NUVGRB_StopGrabEx(h, 0), NUVGRB_OK) << i;
    if (i == 0) {
      ASSERT_TRUE(tv::test::WaitFor([&] {
        before = tv::devhost::Host::LentMappings();
        return before <= 2;
      })) << before;
    }
  }
  // Releasing a region reaches the host as a message of its own.
  EXPECT_TRUE(tv::test::WaitFor([&] { return tv::devhost::Host::LentMappings() <= before; }))
      << tv::devhost::Host::LentMappings() << " mappings, " << before << " before";
  EXPECT_EQ(NUVGRB_Done(h), NUVGRB_OK);
  host.Stop();
  EXPECT_EQ(tv::devhost::Host::LentMappings(), 0u);
}

}  // namespace
