#pragma once
#include <optional>

// A kernel pipe that a relay direction moves bulk data through with
// splice(2), so the bytes never visit user space.
class Pipe {
 public:
  static std::optional<Pipe> open();

  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  ~Pipe();

  int read_end() const { return read_; }
  int write_end() const { return write_; }

 private:
  Pipe(int read, int write) : read_(read), write_(write) {}
  int read_;
  int write_;
};
