#pragma once
// A JSON document of a head, an array of backends read from the registry a
// page at a time, and its end, written a piece at a time, so that neither
// the memory it holds nor the time one piece takes grows with the number of
// backends written.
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
  // Appends an item; one that appends nothing is left out.
  using Append = std::function<void(std::string& out, const Item& item)>;

  // `head` opens the document and the array, which "]}" closes; `complete`
  // runs once the last piece is made.
  PagedJson(std::string head, Pages pages, Append append, std::function<void()> complete = {})
      : head_(std::move(head)), pages_(std::move(pages)), append_(std::move(append)),
        complete_(std::move(complete)) {}

  // The next piece of the document; empty once it is complete.
  std::string next() {
    std::string out = std::move(head_);
    head_.clear();
    // A page whose items were all left out makes no piece of its own: an
    // empty one would read as the end.
    do {
      if (done_) return out;
      append_page(out);
    } while (out.empty());
    return out;
  }

 private:
  static constexpr size_t kItemsPerPiece = 256;

  void append_page(std::string& out) {
    const std::vector<Item> page = pages_(after_, kItemsPerPiece);
    for (const Item& item : page) {
      const size_t before = out.size();
      if (!first_) out += ',';
      const size_t start = out.size();
      append_(out, item);
      if (out.size() == start) {
        out.resize(before);
      } else {
        first_ = false;
      }
    }
    if (page.size() < kItemsPerPiece) {
      out += "]}";
      done_ = true;
      if (complete_) complete_();
    } else {
      after_ = page.back().address;
    }
  }

  std::string head_;
  Pages pages_;
  Append append_;
  std::function<void()> complete_;
  std::string after_;  // the last item read
  bool first_ = true;
  bool done_ = false;
};
