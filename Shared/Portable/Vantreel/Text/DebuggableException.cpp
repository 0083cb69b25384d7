#include "Shared/Portable/Vantreel/Text/DebuggableException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace {

bool IsIdentifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when a template argument (as the demangler spells it) names a class: it starts like a name
// and its first word is not a built-in type or a literal.
bool NamesClass(std::string_view argument) {
  if (argument.empty() ||
      !(IsIdentifierByte(argument[0]) && !(argument[0] >= '0' && argument[0] <= '9'))) {
    return argument.substr(0, 2) == "(a";  // "(anonymous namespace)::X"
  }
  std::size_t wordEnd = 0;
  while (wordEnd < argument.size() && IsIdentifierByte(argument[wordEnd])) {
    ++wordEnd;
  }
  static constexpr std::string_view kNotClasses[] = {
      "void",     "bool",     "char", "wchar_t",  "char8_t", "char16_t", "char32_t",
      "short",    "int",      "long", "unsigned", "signed",  "float",    "double",
      "__int128", "decltype", "true", "false",    "const",   "volatile", "std::nullptr_t"};
  const std::string_view word = argument.substr(0, wordEnd);
  for (std::string_view notClass : kNotClasses) {
    if (word == notClass) {
      return false;
    }
  }
  return true;
}

// Copies `name` to `out`, putting "class " before every template argument that names a class.
void AppendWithClassArguments(std::string_view name, std::string& out) {
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    out += c;
    ++i;
    if (c == '<' || c == ',') {
      while (i < name.size() && name[i] == ' ') {
        out += ' ';
        ++i;
      }
      if (NamesClass(name.substr(i))) {
        out += "class ";
      }
    }
  }
}

std::string BuildClassName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  const std::string_view name = status == 0 && demangled ? demangled.get() : type.name();
  std::string out = "class ";
  AppendWithClassArguments(name, out);
  return out;
}

struct ClassNames {
  std::mutex mutex;
  // Node-based: the strings never move, so pointers to their text stay valid.
  std::unordered_map<std::type_index, std::string> names;
};

ClassNames& Names() {
  // Never destroyed: what() may run during static destruction.
  static ClassNames* names = new ClassNames;
  return *names;
}

}  // namespace

const char* ClassNameOf(const std::type_info& type) noexcept {
  try {
    ClassNames& names = Names();
    std::lock_guard<std::mutex> lock(names.mutex);
    auto found = names.names.find(std::type_index(type));
    if (found == names.names.end()) {
      found = names.names.emplace(std::type_index(type), BuildClassName(type)).first;
    }
    return found->second.c_str();
  } catch (const std::exception&) {
    return type.name();
  }
}

const char* DebuggableException::ClassName() const noexcept { return ClassNameOf(typeid(*this)); }

const char* DebuggableException::what() const noexcept { return ClassName(); }

UText<UTF8> DebuggableException::Message() const { return UText<UTF8>(ClassName()); }
