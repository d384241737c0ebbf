#pragma once
// A JSON document of a head, an array of backends read from the registry a
// page at a time, and its end, written a piece at a time, so that neither
// the memory it holds nor the time one piece takes grows with the number of
// backends.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

template <typename Item>
class PagedJson {
 public:
  // At most `limit` items in address order after `after` (from the first
  // when it is empty).
  using Pages = std::function<std::vector<Item>(std::string_view after, size_t limit)>;
  using Append = void (*)(std::string& out, const Item& item);

  // `head` opens the document and the array, which "]}" closes.
  PagedJson(std::string head, Pages pages, Append append)
      : head_(std::move(head)), pages_(std::move(pages)), append_(append) {}

  // The next piece of the document; empty once it is complete.
  std::string next() {
    if (done_) return "";
    std::string out = std::move(head_);
    head_.clear();
    const std::vector<Item> page = pages_(after_, kItemsPerPiece);
    for (const Item& item : page) {
      if (!first_) out += ',';
      first_ = false;
      append_(out, item);
    }
    if (page.size() < kItemsPerPiece) {
      out += "]}";
      done_ = true;
    } else {
      after_ = page.back().address;
    }
    return out;
  }

 private:
  static constexpr size_t kItemsPerPiece = 256;

  std::string head_;
  Pages pages_;
  Append append_;
  std::string after_;  // the last item written
  bool first_ = true;
  bool done_ = false;
};
