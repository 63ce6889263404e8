// The interface's copy of the event names matches the native list.
#include "common/names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The string values of the EVENTS object in ui/src/lib/events.ts, in file order.
std::vector<std::string> interface_event_names() {
  // Reads the whole file into one string. A failed open is reported but still goes on with empty
  // text.
  std::ifstream in(QM_UI_EVENTS_FILE);
  EXPECT_TRUE(in) << "cannot read " << QM_UI_EVENTS_FILE;
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  const auto begin = text.find("export const EVENTS = {");
  const auto end = text.find("} as const;", begin);
  EXPECT_NE(begin, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  // Without both markers there is no block to scan. Returning empty makes the set comparison below
  // fail.
  if (begin == std::string::npos || end == std::string::npos) return {};
  const std::string block = text.substr(begin, end - begin);
  std::vector<std::string> names;
  // Captures the quoted value of each key: "value" entry. A value holding a double quote would not
  // match.
  const std::regex entry(R"re(\w+\s*:\s*"([^"]*)")re");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), entry); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

TEST(SharedNames, InterfaceEventsMatchTheNativeList) {
  const std::vector<std::string> ui = interface_event_names();
  const std::set<std::string> ui_set(ui.begin(), ui.end());
  // A set drops repeats, so a smaller set than list means a name appears twice.
  EXPECT_EQ(ui_set.size(), ui.size()) << "a name is listed twice in the interface";
  const std::set<std::string> native(qm::names::kEvents.begin(), qm::names::kEvents.end());
  EXPECT_EQ(native.size(), qm::names::kEvents.size()) << "a name is listed twice in names.h";
  // Order is ignored; only the two sets of names must agree.
  EXPECT_EQ(ui_set, native);
}

}  // namespace
