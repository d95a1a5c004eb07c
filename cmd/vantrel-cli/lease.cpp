/*
 * Prints the sealing leases stored in the system database as a table. runLease connects, reads the
 * leases, drops those of other chains when one is named, and passes the rest to LeaseTable with a
 * single reading of the clock. LeaseTable gets the time as an argument and does no I/O, so its
 * text depends on its input alone.
 */
#include "cmd/vantrel-cli/lease.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>

namespace vantrel::cli {
namespace {

// The difference is taken in whole milliseconds before it becomes seconds: an expiry 1500 ms ahead
// gives "1.5", one 2300 ms past gives "ended 2.3 s ago", with the sign flipped for the text.
std::string timeLeft(int64_t expiresAtMillis, int64_t nowMillis) {
  const double left = static_cast<double>(expiresAtMillis - nowMillis) / 1000.0;
  if (left > 0) return fmt::format("{:.1f}", left);
  return fmt::format("ended {:.1f} s ago", -left);
}

int runLease(const Invocation& inv) {
  auto server = MongoServer::Connect(inv.Get("mongo-uri"));
  if (!server) {
    std::cerr << "vantrel-cli lease: " << server.error().Message() << "\n";
    return kExitUsage;
  }
  auto leases = server->SealingLeases();
  if (!leases) {
    std::cerr << "vantrel-cli lease: " << leases.error().Message()
              << "\n(check --mongo-uri or VANTREL_MONGO_URI and that the server runs)\n";
    return kExitUsage;
  }
  if (const std::string chain = inv.Get("chain"); !chain.empty()) {
    // Filtering comes before the empty test, so a chain without a lease ends in the same message
    // and kExitOk as a database that holds none.
    std::erase_if(*leases, [&](const LeaseDocument& l) { return l.ChainId != chain; });
  }
  if (leases->empty()) {
    std::cout << "no sealing leases: no node in lease mode (VANTREL_SEALING=lease) has sealed "
              << (inv.Get("chain").empty() ? "a chain" : "chain " + inv.Get("chain")) << " on this system database\n";
    return kExitOk;
  }
  // The wall clock is needed here because expiry times are compared across machines; a steady
  // clock has no common starting point.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::cout << LeaseTable(*leases, now);
  return kExitOk;
}

}  // namespace

std::string LeaseTable(const std::vector<LeaseDocument>& leases, int64_t nowMillis) {
  // Widths are settled in a first pass because the header is written before the rows. They start
  // at the header words, so ids shorter than 5 characters still leave a column 5 wide, and a
  // 9-character id widens it to 9.
  size_t chainWidth = std::string_view("CHAIN").size();
  size_t holderWidth = std::string_view("HOLDER").size();
  for (const auto& l : leases) {
    chainWidth = std::max(chainWidth, l.ChainId.size());
    holderWidth = std::max(holderWidth, l.Holder.size());
  }
  std::string out =
      fmt::format("{:<{}}  {:<{}}  {:>6}  {}\n", "CHAIN", chainWidth, "HOLDER", holderWidth, "TERM", "SECONDS LEFT");
  for (const auto& l : leases) {
    out += fmt::format("{:<{}}  {:<{}}  {:>6}  {}\n", l.ChainId, chainWidth, l.Holder, holderWidth, l.Term,
                       timeLeft(l.ExpiresAtMillis, nowMillis));
  }
  return out;
}

std::vector<Command> LeaseCommands() {
  return {{{"lease"},
           "",
           "show which node holds each chain's sealing lease",
           "Reads the sealing leases of nodes that run with VANTREL_SEALING=lease from the system\n"
           "database (on the primary) and prints, per chain, the holder (host:pid:random), the term\n"
           "(one more at every change of holder) and the seconds left, by this machine's clock. A\n"
           "standby node takes a lease over once it ended 2 s ago (the clock difference allowed).",
           {{"mongo-uri", "URI", "connection string of the MongoDB server that holds the system database",
             "VANTREL_MONGO_URI", "mongodb://localhost:27017"},
            {"chain", "CHAIN_ID", "show only this chain's lease", "VANTREL_CHAIN_ID", ""}},
           0,
           0,
           runLease}};
}

}  // namespace vantrel::cli
