// collection_bench: the CPU cost of one insert into a collection shaped like a chain's
// transactions (unique _id and header.txnId, and processed), on one thread, without the
// network: the work an inserter does while it holds the collection's write lock.
//
//   collection_bench [--documents N]
//
// Prints the best of three runs:
//   insert unless duplicate documents=<n> ns_per_insert=<t>
#include "tools/devstore/collection.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vantrel::devstore;

double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

std::vector<DocPtr> Transactions(int n) {
  std::vector<DocPtr> docs;
  docs.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-3a41-4c6b-9d2e-%012x", i * 2654435761u, i * 7919u);
    bson_t doc = BSON_INITIALIZER;
    bson_t header;
    BSON_APPEND_UTF8(&doc, "_id", id);
    BSON_APPEND_DOCUMENT_BEGIN(&doc, "header", &header);
    BSON_APPEND_UTF8(&header, "txnId", id);
    BSON_APPEND_UTF8(&header, "txnType", "payment");
    BSON_APPEND_UTF8(&header, "blockId", "");
    bson_append_document_end(&doc, &header);
    BSON_APPEND_UTF8(&doc, "payload", "{\"amount\":1.25}");
    BSON_APPEND_BOOL(&doc, "processed", false);
    docs.push_back(Document::Copy(&doc));
    bson_destroy(&doc);
  }
  return docs;
}

void AddIndexes(Collection& c) {
  if (!c.AddIndex({"header.txnId_1", "header.txnId", 1, true}, "bench.transactions") ||
      !c.AddIndex({"processed_1", "processed", 1, false}, "bench.transactions")) {
    std::fprintf(stderr, "collection_bench: cannot build the indexes\n");
    std::exit(1);
  }
}

// The best of three runs, each into a fresh collection: the least disturbed by other work.
template <typename InsertOne>
void Measure(const char* label, const std::vector<DocPtr>& docs, InsertOne insertOne) {
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    Collection c;
    AddIndexes(c);
    const double start = ThreadCpuNs();
    for (const DocPtr& doc : docs) insertOne(c, doc);
    const double ns = ThreadCpuNs() - start;
    if (c.Count() != docs.size()) {
      std::fprintf(stderr, "collection_bench: %s stored %zu of %zu documents\n", label, c.Count(), docs.size());
      std::exit(1);
    }
    best = run == 0 ? ns : std::min(best, ns);
  }
  std::printf("%-28s documents=%zu ns_per_insert=%.0f\n", label, docs.size(), best / static_cast<double>(docs.size()));
}

}  // namespace

int main(int argc, char** argv) {
  int documents = 200'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--documents") == 0) {
      documents = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: collection_bench [--documents N]\n");
      return 2;
    }
  }
  const auto docs = Transactions(documents);
  Measure("insert unless duplicate", docs, [](Collection& c, const DocPtr& doc) {
    (void)c.InsertUnlessDuplicate(doc);
  });
}
