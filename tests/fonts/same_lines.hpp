// Two layouts' lines agree exactly in every cluster: the carets hit testing finds.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fonts/text_system.hpp"

namespace ostrafel::testing {

// Stops the calling test at the first difference, since ASSERT returns from this helper; clusters
// are compared only on start, end, x and advance.
inline void expect_same_lines(const std::vector<fonts::LayoutLine>& a,
                              const std::vector<fonts::LayoutLine>& b, const std::string& what) {
  // Checked first, because the loop below indexes b with a's line numbers.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t l = 0; l < a.size(); ++l) {
    const auto &ca = a[l].clusters, &cb = b[l].clusters;
    // Equal cluster counts keep cb[k] in range.
    ASSERT_EQ(ca.size(), cb.size()) << what;
    for (std::size_t k = 0; k < ca.size(); ++k)
      ASSERT_TRUE(ca[k].start == cb[k].start && ca[k].end == cb[k].end && ca[k].x == cb[k].x &&
                  ca[k].advance == cb[k].advance)
          << what << ": line " << l << ", cluster " << k;
  }
}

}  // namespace ostrafel::testing
