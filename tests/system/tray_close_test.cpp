// A close request to a window, as the shell asks the program about it: "main" goes to the
// notification area while there is one, and is minimized while there is none.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/log.h"
#include "fixtures/platform_rig.h"
#include "system/tray.h"

namespace {

using qm::platform::CloseAction;

constexpr const char* kWhy =
    "[quillmoran_lib::system::tray][WARN] No notification area is there to bring the main window back: a close "
    "request minimizes it instead of hiding it";

TEST(TrayClose, MainIsMinimizedWhileNoNotificationAreaIsThereAndTheLogSaysWhyOnce) {
  qm::testing::PlatformRig rig;
  qm::log::Capture log;
  struct Step {
    bool host;
    const char* window;
    CloseAction want;
    int told;  // lines saying why, so far
  };
  const Step steps[] = {
      {true, "main", CloseAction::hide, 0},       {false, "main", CloseAction::minimize, 1},
      {false, "main", CloseAction::minimize, 1},                                         // said once
      {false, "recording", CloseAction::hide, 1}, {true, "main", CloseAction::hide, 1},  // a host came: hidden again
      {false, "main", CloseAction::minimize, 2},                                         // gone again: said again
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << n++ << ": " << s.window << (s.host ? " with" : " without")
                                      << " a notification area");
    rig.tray->set_host_present(s.host);
    EXPECT_EQ(qm::system::on_close_request(s.window), s.want);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find(kWhy) != std::string::npos; }),
              s.told);
  }
}

}  // namespace
