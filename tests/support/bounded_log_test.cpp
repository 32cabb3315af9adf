// The bound of an appended log: each row appends its records one at a time, as the slot's logs
// are written, keeping the text within the bound after every append.

#include "support/bounded_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// "record NNNN" lines padded to `size` bytes with the line feed.
std::vector<std::string> lines(int count, std::size_t size, int first = 0) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; i++) {
    std::string line = "record " + std::to_string(i) + " ";
    line.resize(size - 1, '.');
    out.push_back(line + "\n");
  }
  return out;
}

// Records of three lines, the first of which starts with "@": a line inside a record is no
// place to cut the first part.
bool at_sign_starts(std::string_view text, std::size_t pos) { return text[pos] == '@'; }
std::vector<std::string> multi_line_records(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) {
    out.push_back("@" + std::to_string(i) + "\noutput line one of " + std::to_string(i) +
                  "\noutput line two\n");
  }
  return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string join(const std::vector<std::string>& records, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; i++) out += records[i];
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

struct BOUND_CASE {
  const char* name;
  LOG_BOUND bound;
  std::vector<std::string> records;
  std::size_t head_records;  // how many whole records the first part keeps
  bool cut;                  // whether anything is left out
};

const char* const kMarker = " bytes left out here, to keep this log within its bound ----\n";

TEST(BoundedLogTest, KeepsTheStartAndTheMostRecentRecordsWithinTheBound) {
  const LOG_BOUND small = {100, 200, nullptr};  // limit 100 + 96 + 200
  const BOUND_CASE cases[] = {
      {"UnderTheBound", small, lines(16, 24), 16, false},
      {"CrossingOnce", small, lines(20, 24), 4, true},
      {"CrossingManyTimes", small, lines(5000, 24), 4, true},
      {"FirstPartEndsOnARecordBoundary", small, lines(1000, 30), 3, true},
      {"RecordLargerThanTheBound", small, lines(2, 24) + lines(1, 1000, 2), 2, true},
      {"RecordLargerThanTheBoundIntoAnEmptyLog", small, lines(1, 1000), 0, true},
      {"SmallRecordsAfterALargeOne", small, lines(1, 1000) + lines(40, 24, 1), 0, true},
      {"MultiLineRecords", {100, 200, at_sign_starts}, multi_line_records(300), 2, true},
  };
  for (const BOUND_CASE& row : cases) {
    SCOPED_TRACE(row.name);
    std::string log;
    std::size_t total = 0;
    for (const std::string& record : row.records) {
      log = bound_log_text(log + record, row.bound);
      total += record.size();
      ASSERT_LE(log.size(), log_bound_limit(row.bound));
    }
    std::string all = join(row.records, 0, row.records.size());
    if (!row.cut) {
      EXPECT_EQ(log, all);
      EXPECT_EQ(log_bytes_left_out(log, row.bound), 0u);
      continue;
    }
    // The first part: whole records only, then the marker, once.
    std::string head = join(row.records, 0, row.head_records);
    ASSERT_EQ(log.compare(0, head.size(), head), 0) << log;
    std::size_t marker_end = log.find(kMarker);
    ASSERT_NE(marker_end, std::string::npos) << log;
    EXPECT_EQ(log.compare(head.size(), 5, "---- "), 0) << log;
    EXPECT_EQ(count(log, kMarker), 1u);
    // The recent part: the end of what was appended, from a record start where one fits.
    std::string tail = log.substr(marker_end + std::string(kMarker).size());
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(all.compare(all.size() - tail.size(), tail.size(), tail), 0) << tail;
    if (row.records.back().size() <= row.bound.tail_bytes / 2) {
      std::size_t from = row.records.size();
      while (from > 0 && join(row.records, from - 1, row.records.size()).size() <= tail.size()) {
        --from;
      }
      EXPECT_EQ(tail, join(row.records, from, row.records.size()));
    }
    // The count says all that is missing.
    EXPECT_EQ(log_bytes_left_out(log, row.bound), total - head.size() - tail.size());
  }
}

}  // namespace
