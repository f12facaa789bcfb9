// Readable names for the rows of table-driven tests: the name GoogleTest
// gives a row's test, and what a failure prints for the row instead of a
// dump of its bytes. A row is any struct with a `name` (or `Name`) member.
//
//   INSTANTIATE_TEST_SUITE_P(Cases, Table, testing::ValuesIn(kRows), RowName<Row>);
//   using zentrelix::test::PrintTo;  // in the namespace of the row type
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace zentrelix::test {

template <typename Row>
concept NamedRow = requires(const Row& row) {
  std::string(row.name);
}
|| requires(const Row& row) { std::string(row.Name); };

template <NamedRow Row>
std::string NameOf(const Row& row) {
  if constexpr (requires { std::string(row.name); }) {
    return std::string(row.name);
  } else {
    return std::string(row.Name);
  }
}

template <NamedRow Row>
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  return NameOf(info.param);
}

template <NamedRow Row>
void PrintTo(const Row& row, std::ostream* os) {
  *os << NameOf(row);
}

}  // namespace zentrelix::test
