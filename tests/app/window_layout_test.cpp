// The windows' shared description, as both desktop front ends read it.
#include "app/window_layout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lagunor::layout {
namespace {

TEST(WindowLayout, EveryControlLiesInsideItsWindowWithAUniqueName) {
  for (const Window* w : {&kInterface, &kUploadStatus}) {
    SCOPED_TRACE(std::string(w->caption));
    std::set<std::string_view> names;
    for (const Control& c : w->controls) {
      SCOPED_TRACE(std::string(c.name));
      EXPECT_TRUE(names.insert(c.name).second) << "a second control of this name";
      EXPECT_GE(c.left, 0);
      EXPECT_GE(c.top, 0);
      EXPECT_GT(c.width, 0);
      EXPECT_GT(c.height, 0);
      EXPECT_LE(c.left + c.width, w->width);
      EXPECT_LE(c.top + c.height, w->height);
      EXPECT_GT(c.points, 0);
      EXPECT_EQ(&Find(*w, c.name), &c);
    }
  }
}

TEST(WindowLayout, TheButtonsAloneTakeTheTabOrderGoFirst) {
  std::vector<std::string_view> order(kInterface.controls.size());
  int buttons = 0;
  for (const Control& c : kInterface.controls) {
    if (c.kind != Kind::Button) {
      EXPECT_EQ(c.tab_index, -1) << c.name;
      continue;
    }
    ++buttons;
    ASSERT_GE(c.tab_index, 0) << c.name;
    ASSERT_LT(static_cast<std::size_t>(c.tab_index), order.size()) << c.name;
    EXPECT_TRUE(order[static_cast<std::size_t>(c.tab_index)].empty()) << "two buttons at tab index " << c.tab_index;
    order[static_cast<std::size_t>(c.tab_index)] = c.name;
  }
  order.resize(static_cast<std::size_t>(buttons));
  EXPECT_EQ(order, (std::vector<std::string_view>{"cmdGo", "cmdExit"}));
}

}  // namespace
}  // namespace lagunor::layout
