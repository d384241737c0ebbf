#include "main/options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

#include "common/quote.h"

namespace {

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
// Spelled out for clang before 17, which deduces no aggregate's arguments.
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// Each option writes straight into its field of Options; the field's type
// decides how the value is read and how the option shows in the listing.
using Field = std::variant<int64_t Options::*, bool Options::*,
                           std::string Options::*, StringList Options::*>;

struct Flag {
  std::string_view name;
  Field field;
  std::string_view help;
};

const std::array<Flag, 5> kFlags{{
    {"port", &Options::port, "The port to listen for connections"},
    {"webport", &Options::webport, "The port to listen for admin web"},
    {"debug", &Options::debug, "Enable debug mode"},
    {"url", &Options::url, "Get load balance backends from url"},
    {"backend", &Options::backends, "List of backend servers, need at least one"},
}};

const Flag* find_flag(std::string_view name) {
  auto found = std::ranges::find(kFlags, name, &Flag::name);
  return found == kFlags.end() ? nullptr : &*found;
}

bool is_switch(const Flag& flag) {
  return std::holds_alternative<bool Options::*>(flag.field);
}

// The number reader's own error text, quoting the value it was given.
std::string parse_error(std::string_view value, std::string_view reason) {
  return "parse " + quote(value) + ": " + std::string(reason);
}

struct IntReading {
  int64_t value = 0;
  std::optional<std::string> error;
};

// Reads [+-]digits in decimal, 0x/0X hexadecimal or leading-0 octal. Every
// character must be part of the number, so blanks and digit separators fail.
IntReading read_int64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  // Unsigned, so that a second sign after the first one is refused.
  uint64_t magnitude = 0;
  auto [end, status] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (status == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return {0, parse_error(text, "invalid syntax")};
  }
  const uint64_t limit = uint64_t{std::numeric_limits<int64_t>::max()} + (negative ? 1 : 0);
  if (status == std::errc::result_out_of_range || magnitude > limit) {
    return {0, parse_error(text, "value out of range")};
  }
  // Unsigned negation wraps, which makes the most negative value come out right.
  return {static_cast<int64_t>(negative ? 0 - magnitude : magnitude), std::nullopt};
}

std::optional<bool> read_bool(std::string_view text) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == on) return true;
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == off) return false;
  }
  return std::nullopt;
}

using Problem = std::optional<std::string>;  // the message line, when there is one

Problem store_integer(int64_t& target, std::string_view name, std::string_view value) {
  IntReading number = read_int64(value);
  if (number.error) {
    return "invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
           *number.error;
  }
  target = number.value;
  return std::nullopt;
}

// Written alone, the switch turns on; with "=" it takes the value's word.
Problem store_switch(bool& target, std::string_view name,
                     std::optional<std::string_view> value) {
  std::optional<bool> on = value ? read_bool(*value) : true;
  if (!on) {
    return "invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": " +
           parse_error(*value, "invalid syntax");
  }
  target = *on;
  return std::nullopt;
}

// `value` is absent only for the switch written without "=".
Problem store(const Flag& flag, std::optional<std::string_view> value, Options& options) {
  return std::visit(
      Overloaded{
          [&](int64_t Options::*field) { return store_integer(options.*field, flag.name, *value); },
          [&](bool Options::*field) { return store_switch(options.*field, flag.name, value); },
          [&](std::string Options::*field) {
            options.*field = *value;
            return Problem();
          },
          [&](StringList Options::*field) {
            (options.*field).emplace_back(*value);
            return Problem();
          },
      },
      flag.field);
}

std::string_view type_word(const Flag& flag) {
  return std::visit(Overloaded{
                        [](int64_t Options::*) { return std::string_view("int"); },
                        [](bool Options::*) { return std::string_view(); },
                        [](std::string Options::*) { return std::string_view("string"); },
                        [](StringList Options::*) { return std::string_view("value"); },
                    },
                    flag.field);
}

// Only a non-zero default is worth showing; the others are all zero values.
std::string default_note(const Flag& flag) {
  const auto* integer = std::get_if<int64_t Options::*>(&flag.field);
  if (!integer) return "";
  const int64_t initial = Options{}.**integer;
  return initial == 0 ? "" : " (default " + std::to_string(initial) + ")";
}

CommandLine failure(std::string message) {
  return {CommandLine::Outcome::kError, {}, std::move(message)};
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  for (size_t next = 1; next < args.size();) {
    std::string_view arg = args[next++];
    // The first argument that is no option ends the options; "--" does so
    // and is itself no argument.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const Flag* flag = find_flag(name);
    if (!flag) {
      if (name == "h" || name == "help") return {CommandLine::Outcome::kHelp, {}, {}};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!value && !is_switch(*flag)) {
      if (next == args.size()) {
        return failure("flag needs an argument: -" + std::string(name));
      }
      value = args[next++];
    }
    if (auto problem = store(*flag, value, line.options)) return failure(*problem);
  }
  return line;
}

std::string usage(const std::string& program) {
  std::array<Flag, kFlags.size()> by_name = kFlags;
  std::ranges::sort(by_name, {}, &Flag::name);
  std::string text = "Usage of " + program + ":\n";
  for (const Flag& flag : by_name) {
    text += "  -";
    text += flag.name;
    if (std::string_view word = type_word(flag); !word.empty()) {
      text += ' ';
      text += word;
    }
    text += "\n    \t";
    text += flag.help;
    text += default_note(flag);
    text += '\n';
  }
  return text;
}
