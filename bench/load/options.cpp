/*
 * Turns the command line into Options, or into a UsageError whose text names the offending
 * argument. ParseOptions walks the arguments once, splits each into a name and a value, and hands
 * numbers to parseNumber, which enforces the range given for that option. Required options are
 * checked after the walk, so the order of arguments is free; when one is repeated, the later value
 * wins.
 */
#include "load/options.hpp"

#include <sched.h>

#include <charconv>
#include <string_view>

#include <fmt/format.h>

namespace quillon::load {

namespace {

long parseNumber(std::string_view text, long low, long high, std::string_view name) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end is compared too: 10x is
  // refused, as are an empty text and a number too large for long.
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    throw UsageError(fmt::format("{} must be a whole number from {} to {}", name, low, high));
  }
  return value;
}

std::vector<long> parseRates(std::string_view text) {
  std::vector<long> rates;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    // The list 1000,max becomes {1000, 0}. The word is needed for full speed because parseNumber
    // refuses 0 here.
    rates.push_back(item == "max" ? kFullSpeed : parseNumber(item, 1, 100000, "a rate"));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  if (rates.empty()) throw UsageError("--rates needs at least one rate");
  return rates;
}

}  // namespace

const char* const kUsage =
    "usage: quillon_load --backend URL --service-log FILE --bare-log FILE\n"
    "                    [--rates LIST] [--seconds N] [--binary PATH] [--cpu N] [--runs N]\n"
    "  --rates LIST   offered datagrams per second, comma-separated, 1..100000 or max\n"
    "                 (default 1000,2000,5000,10000,15000,max); --rate N runs one rate\n"
    "  --seconds N    length of each run, 1..120 (default 10)\n"
    "  --runs N       sweep all rates N times, 1..10, and pool each rate's runs\n"
    "                 (default 1): this machine's figures vary from run to run\n"
    "  --binary PATH  the service to drive (default: the one built beside this program)\n"
    "  --cpu N        run the service and the bare loop on CPU N only, as a unit\n"
    "                 with CPUAffinity=N would (default: any CPU)\n"
    "bench/load.sh starts the back end and passes the first three.\n";

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  options.binary = QUILLON_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Help wins over whatever follows and over missing required options, but not over an error in
    // an earlier argument.
    if (arg == "-h" || arg == "--help") return std::nullopt;
    std::string_view value;
    // Both --rate=5000 and --rate 5000 work. Only the first equals sign splits, so a URL given as
    // value may contain more of them.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else {
      if (i + 1 >= argc) throw UsageError(fmt::format("{} needs a value", arg));
      value = argv[++i];
    }
    if (arg == "--rates") {
      options.rates = parseRates(value);
    } else if (arg == "--rate") {
      // Replaces the whole default list, as --rates does.
      options.rates = {parseNumber(value, 1, 100000, arg)};
    } else if (arg == "--seconds") {
      options.seconds = parseNumber(value, 1, 120, arg);
    } else if (arg == "--binary") {
      options.binary = value;
    } else if (arg == "--backend") {
      options.backend = value;
    } else if (arg == "--service-log") {
      options.serviceLog = value;
    } else if (arg == "--bare-log") {
      options.bareLog = value;
    } else if (arg == "--runs") {
      options.runs = parseNumber(value, 1, 10, arg);
    } else if (arg == "--cpu") {
      // CPU_SETSIZE bounds the numbers a cpu_set_t can hold. The -1 for any CPU cannot be typed;
      // it is reached by leaving the option out.
      options.cpu = parseNumber(value, 0, CPU_SETSIZE - 1, arg);
    } else {
      throw UsageError(fmt::format("unknown argument {}", arg));
    }
  }
  // This also catches an option given with an empty value, such as --backend= with nothing after
  // it.
  if (options.backend.empty() || options.serviceLog.empty() || options.bareLog.empty())
    throw UsageError("--backend, --service-log and --bare-log are needed");
  return options;
}

std::string RateName(long rate) {
  return rate == kFullSpeed ? std::string{"max"} : std::to_string(rate);
}

}  // namespace quillon::load
