#pragma once

#include <cstdint>
#include <optional>

#include "pkg/errors/error.hpp"

namespace vantrel::transproc {

// What lets a pass write, where nodes share a chain (its sealing lease): a pass begins
// only within a holding, and each of its writes starts only while that holding still
// leaves room for the write to land. Implementations are safe for concurrent use.
class PassGate {
 public:
  virtual ~PassGate() = default;
  // The current holding when a pass may begin to write now, std::nullopt when not.
  [[nodiscard]] virtual std::optional<uint64_t> WritableHolding() const = 0;
  // Whether a write of a pass begun in `holding` may start now.
  [[nodiscard]] virtual bool MayWrite(uint64_t holding) const = 0;
};

// A pass's error when its gate closed before one of its writes: the pass stopped there,
// leaving what it wrote before, which whoever writes next completes.
inline const Error& ErrGateClosed() {
  static const Error kind("this node's sealing lease ends too soon for the write");
  return kind;
}

}  // namespace vantrel::transproc
