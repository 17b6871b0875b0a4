// The windows' shared description, as both desktop front ends read it.
#include "app/window_layout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lagunor::layout {
namespace {

// The test covers kInterface and kUploadStatus; the set catches a repeated name, and the last
// check requires that Find by name returns this very control, not a copy or an earlier control
// that has the same name.
TEST(WindowLayout, EveryControlLiesInsideItsWindowWithAUniqueName) {
  for (const Window* w : {&kInterface, &kUploadStatus}) {
    SCOPED_TRACE(std::string(w->Caption));
    std::set<std::string_view> names;
    for (const Control& c : w->Controls) {
      SCOPED_TRACE(std::string(c.Name));
      EXPECT_TRUE(names.insert(c.Name).second) << "a second control of this name";
      EXPECT_GE(c.Left, 0);
      EXPECT_GE(c.Top, 0);
      EXPECT_GT(c.Width, 0);
      EXPECT_GT(c.Height, 0);
      EXPECT_LE(c.Left + c.Width, w->Width);
      EXPECT_LE(c.Top + c.Height, w->Height);
      EXPECT_GT(c.Points, 0);
      EXPECT_EQ(&Find(*w, c.Name), &c);
    }
  }
}

// The slot vector has one entry per control, so any tab index below the control count can be
// stored. Names go into the slot of their TabIndex, and the vector is then cut to the number of
// buttons.
TEST(WindowLayout, TheButtonsAloneTakeTheTabOrderGoFirst) {
  std::vector<std::string_view> order(kInterface.Controls.size());
  int buttons = 0;
  for (const Control& c : kInterface.Controls) {
    if (c.Kind != Kind::Button) {
      EXPECT_EQ(c.TabIndex, -1) << c.Name;
      continue;
    }
    ++buttons;
    ASSERT_GE(c.TabIndex, 0) << c.Name;
    ASSERT_LT(static_cast<std::size_t>(c.TabIndex), order.size()) << c.Name;
    // An empty slot means no earlier button claimed this index.
    EXPECT_TRUE(order[static_cast<std::size_t>(c.TabIndex)].empty()) << "two buttons at tab index " << c.TabIndex;
    order[static_cast<std::size_t>(c.TabIndex)] = c.Name;
  }
  // Buttons at 0 and 1 leave {"cmdGo", "cmdExit"}. Buttons at 0 and 2 leave slot 1 empty after the
  // cut, so the comparison fails.
  order.resize(static_cast<std::size_t>(buttons));
  EXPECT_EQ(order, (std::vector<std::string_view>{"cmdGo", "cmdExit"}));
}

}  // namespace
}  // namespace lagunor::layout
