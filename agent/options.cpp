#include "agent/options.h"

namespace ostrel {
namespace {

OptionsExit complaint(const Options& sofar, std::string line) {
  return OptionsExit{2, std::move(line) + "\n" + usageText(), sofar.config};
}

}  // namespace

std::string usageText() {
  return "Usage of ostrel-agent:\n"
         "  -config string\n"
         "    \tPath to JSON configuration (default \"agent.json\")\n"
         "  -enrollment-token string\n"
         "    \tOne-time enrollment token\n"
         "  -mode string\n"
         "    \tAgent mode: portable-ostrel or installed-service\n";
}

Result<Options, OptionsExit> parseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option, "-" included
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // exactly "--": the options end here
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(complaint(options, "bad flag syntax: " + std::string(arg)));
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    std::string* field = nullptr;
    std::optional<std::string>* optionalField = nullptr;
    if (name == "config") {
      field = &options.config;
    } else if (name == "enrollment-token") {
      optionalField = &options.enrollmentToken;
    } else if (name == "mode") {
      optionalField = &options.mode;
    } else if (name == "check") {
      if (!value || *value == "true" || *value == "1") {
        options.check = true;
      } else if (*value == "false" || *value == "0") {
        options.check = false;
      } else {
        return fail(
            complaint(options, "invalid boolean value \"" + *value + "\" for -check: parse error"));
      }
      continue;
    } else if (name == "h" || name == "help") {
      return fail(OptionsExit{0, usageText(), options.config});
    } else {
      return fail(complaint(options, "flag provided but not defined: -" + std::string(name)));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return fail(complaint(options, "flag needs an argument: -" + std::string(name)));
      }
      value = args[++i];
    }
    if (field != nullptr) {
      *field = std::move(*value);
    } else {
      *optionalField = std::move(*value);
    }
  }
  return options;
}

}  // namespace ostrel
