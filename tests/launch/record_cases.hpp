// Table rows for the metadata readers: a document and either "" (it reads)
// or the start of the error text, which must also carry a position.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

namespace launch::testing {

struct DocCase {
  std::string doc;
  std::string error;  // "" when the document reads
};

template <class Parse>
void check_cases(Parse parse, const std::vector<DocCase>& cases) {
  for (const auto& c : cases) {
    auto r = parse(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.doc << "\n  -> " << r.error();
    } else if (r.has_value()) {
      ADD_FAILURE() << c.doc << "\n  read, expected: " << c.error;
    } else {
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.doc << "\n  -> " << r.error() << "\n  expected: " << c.error;
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
}

}  // namespace launch::testing
