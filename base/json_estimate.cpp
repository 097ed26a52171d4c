#include "base/json_estimate.h"

#include <string>

namespace ostrel::json_detail {
namespace {

// An estimate of the compact form's length, so that a large document is written into one
// buffer instead of being copied at each doubling. Walking the whole DOM twice would cost more
// than the copies, so lists and objects with many entries are measured on their first few
// entries and the result scaled by their count (documents such as inventories are lists of
// records of one shape). Only a hint: the writer still checks room for every token.
constexpr std::size_t kSampledEntries = 8;

inline std::size_t estimateString(const std::string& s) { return s.size() + s.size() / 8 + 2; }

inline std::size_t estimateMember(const std::string& key, const Json& item) {
  std::size_t n = key.size() + 4;
  switch (item.type()) {
    case Json::value_t::string:
      return n + estimateString(*item.get_ptr<const Json::string_t*>());
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return n + estimateCanonical(item);
    default:
      return n + 12;
  }
}

template <typename Container, typename Measure>
std::size_t estimateEntries(const Container& entries, Measure measure) {
  std::size_t n = 2;
  std::size_t seen = 0;
  for (const auto& entry : entries) {
    if (seen == kSampledEntries) return n + (n - 2) * (entries.size() - seen) / seen;
    n += 1 + measure(entry);
    ++seen;
  }
  return n;
}

}  // namespace

std::size_t estimateCanonical(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return estimateString(*v.get_ptr<const Json::string_t*>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return 12;
    case Json::value_t::array:
      return estimateEntries(*v.get_ptr<const Json::array_t*>(),
                             [](const Json& item) { return estimateCanonical(item); });
    case Json::value_t::object:
      return estimateEntries(*v.get_ptr<const Json::object_t*>(), [](const auto& member) {
        return estimateMember(member.first, member.second);
      });
    case Json::value_t::binary:
      return v.get_ptr<const Json::binary_t*>()->size() * 4 / 3 + 6;
    default:
      return 5;
  }
}

}  // namespace ostrel::json_detail
