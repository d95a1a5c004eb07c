/*
 * Checks how errors carry their cause. Wrap joins a prefix to the cause's text and keeps a link
 * that Is and Cause can follow, while Annotate joins the text the same way but drops the link.
 * Equality goes by identity and not by message, which is why the shared values are compared with
 * both a copy and a lookalike.
 */
#include "pkg/errors/error.hpp"

#include <gtest/gtest.h>

#include "pkg/errors/errors.hpp"

namespace vantrel {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndJoinsText) {
  Error cause("connection refused");
  Error wrapped = Wrap("error getting chain", cause);
  EXPECT_EQ(wrapped.Message(), "error getting chain: connection refused");
  EXPECT_TRUE(wrapped.Is(cause));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(*wrapped.Cause(), cause);
}

TEST(ErrorTest, AnnotateKeepsOnlyText) {
  Error cause("bad key");
  Error annotated = Annotate("crypto.ParsePrivateKey", cause);
  EXPECT_EQ(annotated.Message(), "crypto.ParsePrivateKey: bad key");
  EXPECT_FALSE(annotated.Is(cause));
  EXPECT_EQ(annotated.Cause(), nullptr);
}

TEST(ErrorTest, IsFindsCauseThroughSeveralWraps) {
  const Error& base = errors::ErrInvalidTxnTag();
  // Built from the inside out: Annotate keeps just the text "c: invalid transaction tag", so the
  // outer Wrap links to an error that has no cause and Is stops before reaching base.
  Error outer = Wrap("a", Annotate("b", Wrap("c", base)));
  EXPECT_EQ(outer.Message(), "a: b: c: invalid transaction tag");
  EXPECT_FALSE(outer.Is(base));  // the annotation cut the chain
  Error kept = Wrap("a", Wrap("c", base));
  EXPECT_TRUE(kept.Is(base));
}

TEST(ErrorTest, IdentityNotText) {
  Error lookalike("invalid level");
  EXPECT_FALSE(lookalike == errors::ErrInvalidLevel());
  EXPECT_FALSE(lookalike.Is(errors::ErrInvalidLevel()));
  // A copy keeps the identity of its source, so an error passed on by value still matches the
  // shared one.
  Error copy = errors::ErrInvalidLevel();
  EXPECT_TRUE(copy == errors::ErrInvalidLevel());
}

TEST(ErrorTest, SharedValuesHaveFixedMessages) {
  struct Case {
    const Error& (*get)();
    const char* message;
  };
  const Case cases[] = {
      {errors::ErrInvalidLevel, "invalid level"},
      {errors::ErrInvalidRequestJson, "invalid request json"},
      {errors::ErrInvalidTxnPayload, "invalid transaction payload"},
      {errors::ErrInvalidTxnTag, "invalid transaction tag"},
      {errors::ErrInvalidTxnType, "invalid transaction type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.get().Message(), c.message);
    EXPECT_EQ(&c.get(), &c.get()) << c.message;  // one instance per value
  }
  EXPECT_FALSE(errors::ErrInvalidTxnTag() == errors::ErrInvalidTxnType());
}

}  // namespace
}  // namespace vantrel
