// Collection::BulkUpdateOne: consecutive ordered bulk writes, each built while the one
// before it runs, by the calling thread and helpers on spare connections.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/datastore/mongodb/driver_errors.hpp"
#include "pkg/repos/datastore/mongodb/driver_handles.hpp"
#include "pkg/repos/datastore/mongodb/store_errors.hpp"
#include "pkg/utils/parallel/parallel.hpp"
#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::mongodb {
namespace {

// The models a thread encodes at a time.
constexpr size_t kModelsPerBatch = 64;
// Threads besides the calling one that take parts of an ordered update: building a part
// takes nearly as long as the store takes to run one.
constexpr size_t kBulkHelpers = 2;

// Turns taken in order by work running on several threads: turn k begins once turn k-1
// has ended, and no turn begins after one has failed.
class OrderedTurns {
 public:
  // Waits until turn `k` may begin; false when an earlier turn failed.
  bool Await(size_t k) VANTREL_EXCLUDES(mutex_) {
    sync::MutexLock lock(mutex_);
    lock.Wait(changed_, [&] {
      mutex_.AssertHeld();
      return next_ == k || failure_;
    });
    return !failure_;
  }
  [[nodiscard]] bool Failed() const VANTREL_EXCLUDES(mutex_) {
    sync::MutexLock lock(mutex_);
    return failure_.has_value();
  }
  // Ends the turn that began last, with its outcome.
  void End(const Status& outcome) VANTREL_EXCLUDES(mutex_) {
    {
      sync::MutexLock lock(mutex_);
      if (!outcome) failure_ = outcome.error();
      ++next_;
    }
    changed_.notify_all();
  }
  // The first failure, once every turn has ended or one has failed.
  [[nodiscard]] Status Outcome() const VANTREL_EXCLUDES(mutex_) {
    sync::MutexLock lock(mutex_);
    if (failure_) return Fail(*failure_);
    return {};
  }

 private:
  mutable sync::Mutex mutex_;
  std::condition_variable changed_;
  size_t next_ VANTREL_GUARDED_BY(mutex_) = 0;
  std::optional<Error> failure_ VANTREL_GUARDED_BY(mutex_);
};

// The models [begin, end) of an ordered update, appended to one ordered bulk write of the
// driver. A model that cannot be built ends the part before it, and its error is kept.
struct BulkPart {
  BulkPtr bulk;
  size_t models = 0;
  std::optional<Error> unbuilt;
};

Result<BulkPart> buildBulkPart(mongoc_collection_t* coll, size_t begin, size_t end,
                               const Collection::UpdateModelOf& modelOf) {
  std::vector<std::optional<Collection::UpdateModel>> built(end - begin);
  std::vector<std::optional<Error>> failures(end - begin);
  parallel::ForBatches(end - begin, parallel::ThreadCount(), kModelsPerBatch, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      auto model = modelOf(begin + i);
      if (!model) {
        failures[i] = model.error();
        return;
      }
      built[i] = std::move(*model);
    }
  });
  Document opts;
  BSON_APPEND_BOOL(opts.Raw(), "ordered", true);
  BulkPart part;
  part.bulk.reset(mongoc_collection_create_bulk_operation_with_opts(coll, opts.Raw()));
  // The driver's UTF-8 scan of every update document was the larger part of its work
  // here; the models' strings have been checked before (see the declaration).
  Document modelOpts;
  BSON_APPEND_BOOL(modelOpts.Raw(), "validate", false);
  bson_error_t error;
  for (size_t i = 0; i < built.size(); ++i) {
    if (failures[i]) {
      part.unbuilt = std::move(failures[i]);
      break;
    }
    if (!mongoc_bulk_operation_update_one_with_opts(part.bulk.get(), built[i]->Filter.Raw(), built[i]->Update.Raw(),
                                                    modelOpts.Raw(), &error)) {
      return driverFailure(error);
    }
    ++part.models;
  }
  return part;
}

// Sends a part; a part cut short by a model that could not be built fails with that
// model's error once the models before it are applied.
Status runBulkPart(const Context& ctx, BulkPart& part, bool emptyIsWrite) {
  if (part.models > 0 || emptyIsWrite) {
    if (auto s = checkDeadline(ctx); !s) return s;
    Reply reply;
    bson_error_t error;
    if (mongoc_bulk_operation_execute(part.bulk.get(), &reply.doc, &error) == 0)
      return driverFailure(error, &reply.doc);
  }
  if (part.unbuilt) return Fail(*part.unbuilt);
  return {};
}

// Threads that help the calling thread through the parts of an ordered update, each on a
// spare connection of its own; one that gets no connection leaves at once.
class BulkHelpers {
 public:
  using TakeParts = std::function<void(const Checkout&)>;

  BulkHelpers(Client& client, size_t wanted, TakeParts takeParts) : takeParts_(std::move(takeParts)) {
    for (size_t i = 0; i < wanted; ++i) {
      try {
        threads_.emplace_back([this, &client] {
          Checkout spare(client, Checkout::Use::Spare);
          if (spare.Get() != nullptr) takeParts_(spare);
        });
      } catch (const std::system_error&) {
        return;  // fewer helpers
      }
    }
  }
  BulkHelpers(const BulkHelpers&) = delete;
  BulkHelpers& operator=(const BulkHelpers&) = delete;
  void Join() {
    for (auto& thread : threads_) thread.join();
  }

 private:
  TakeParts takeParts_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace

std::vector<size_t> Collection::BulkWriteStarts(size_t count) {
  // Even no models at all make one (refused) bulk write, as they would with the driver.
  std::vector<size_t> starts{0};
  for (size_t size = kFirstBulkWrite; starts.back() + size < count; size = std::min(2 * size, kModelsPerBulkWrite)) {
    starts.push_back(starts.back() + size);
  }
  return starts;
}

Status Collection::BulkUpdateOne(const Context& ctx, size_t count, const UpdateModelOf& modelOf) const {
  return CountedErrors("bulk_update", bulkUpdateOne(ctx, count, modelOf));
}

Status Collection::bulkUpdateOne(const Context& ctx, size_t count, const UpdateModelOf& modelOf) const {
  if (auto s = checkDeadline(ctx); !s) return s;
  const std::vector<size_t> starts = BulkWriteStarts(count);
  const size_t parts = starts.size();
  OrderedTurns turns;
  std::atomic<size_t> nextPart{0};
  // Takes the next part nobody has taken, until none is left or one has failed, on the
  // connection of `checkout`. Parts are taken in order, so the part before one taken is
  // always being built or sent by some thread, and waiting for its turn ends.
  auto takeParts = [&](const Checkout& checkout) {
    CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));
    for (size_t k = nextPart++; k < parts && !turns.Failed(); k = nextPart++) {
      const size_t end = k + 1 < parts ? starts[k + 1] : count;
      auto part = buildBulkPart(coll.get(), starts[k], end, modelOf);
      if (!turns.Await(k)) return;
      turns.End(part ? runBulkPart(ctx, *part, count == 0) : Status(Fail(part.error())));
    }
  };
  // This thread's connection is taken first: a helper only ever takes a spare one, so no
  // thread can wait for a connection another holds.
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  // Helpers on connections of their own build their next parts while another part runs.
  BulkHelpers helpers(*client_, std::min(kBulkHelpers, parts - 1), takeParts);
  const struct AbandonOnThrow {
    OrderedTurns& turns;
    int unwinding = std::uncaught_exceptions();
    ~AbandonOnThrow() {
      if (std::uncaught_exceptions() > unwinding) turns.End(Fail("the bulk update was abandoned"));
    }
  } abandonOnThrow{turns};
  takeParts(checkout);
  helpers.Join();
  return turns.Outcome();
}

}  // namespace vantrel::mongodb
