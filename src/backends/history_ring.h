#pragma once
// A short history of samples in a fixed-size ring, one sample per slot of
// time (a slot is a count of sampling intervals since the epoch), so that
// every ring names its samples by the same clock and a reader lines them up.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

template <typename Sample, size_t kLength>
class HistoryRing {
 public:
  static constexpr size_t kCapacity = kLength;

  // Keeps `sample` as slot `slot`'s. Slots skipped since the last one have
  // no sample; a slot before the last (the clock went back) begins the
  // history again, since what it holds no longer lines up with the clock.
  void put(int64_t slot, Sample sample) {
    if (empty() || slot < last_slot_ || slot - last_slot_ >= static_cast<int64_t>(kLength)) {
      present_.reset();
      first_slot_ = slot;
    } else {
      for (int64_t skipped = last_slot_ + 1; skipped < slot; ++skipped) present_.reset(index(skipped));
    }
    last_slot_ = slot;
    if (last_slot_ - first_slot_ >= static_cast<int64_t>(kLength))
      first_slot_ = last_slot_ - static_cast<int64_t>(kLength) + 1;
    samples_[index(slot)] = sample;
    present_.set(index(slot));
  }

  bool empty() const { return first_slot_ > last_slot_; }
  int64_t first_slot() const { return first_slot_; }
  int64_t last_slot() const { return last_slot_; }

  // The sample of `slot`, or nullptr where there is none.
  const Sample* at(int64_t slot) const {
    if (empty() || slot < first_slot_ || slot > last_slot_ || !present_.test(index(slot)))
      return nullptr;
    return &samples_[index(slot)];
  }

 private:
  static size_t index(int64_t slot) {
    const auto length = static_cast<int64_t>(kLength);
    return static_cast<size_t>(((slot % length) + length) % length);
  }

  std::array<Sample, kLength> samples_{};
  std::bitset<kLength> present_;
  int64_t first_slot_ = 0;
  int64_t last_slot_ = -1;
};
