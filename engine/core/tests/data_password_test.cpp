#include "engine/core/data_password.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/lib/md5.h"

namespace vorlek {
namespace {

class DataPasswordTest : public ::testing::Test {
 protected:
  TDataEngine engine_;
  TDataSession& session_ = engine_.CreateSession();
};

TEST_F(DataPasswordTest, HoldsTextDigestAndItsOwnCipher) {
  TDataPassword password(session_);
  EXPECT_EQ(password.CryptoContext(), nullptr);
  password.SetPassword("Secret");
  EXPECT_EQ(password.Password(), "Secret");
  EXPECT_EQ(password.Digest(), MD5DigestString("Secret"));
  ASSERT_NE(password.CryptoContext(), nullptr);
  EXPECT_TRUE(password.OwnsCryptoContext());
  // The stored form is the digest enciphered, never the digest itself.
  EXPECT_NE(password.EncryptedDigest(), password.Digest());

  password.SetPassword(std::string(300, 'p'));  // a short string
  EXPECT_EQ(password.Password().size(), 255u);
}

TEST_F(DataPasswordTest, TextComparisonIsExact) {
  TDataPassword password(session_);
  password.SetPassword("Secret");
  EXPECT_TRUE(password.SameText("Secret"));
  EXPECT_FALSE(password.SameText("secret"));
  EXPECT_FALSE(password.SameText("Secret "));
  EXPECT_FALSE(password.SameText(""));
}

TEST_F(DataPasswordTest, MatchesDigestRecognisesOnlyTheRightPassword) {
  TDataPassword right(session_);
  right.SetPassword("Secret");
  const TMD5Digest stored = right.EncryptedDigest();

  TDataPassword fresh(session_);  // the same text keyed anew, as another process would
  fresh.SetPassword("Secret");
  EXPECT_TRUE(right.MatchesDigest(stored));
  EXPECT_TRUE(fresh.MatchesDigest(stored.data()));
  EXPECT_EQ(fresh.EncryptedDigest(), stored);  // every buffer starts a fresh chain

  for (const char* other : {"secret", "SECRET", "Secret ", "Secre", ""}) {
    TDataPassword wrong(session_);
    wrong.SetPassword(other);
    EXPECT_FALSE(wrong.MatchesDigest(stored)) << '"' << other << '"';
  }
  // The plain digest is not what a table stores; it does not pass.
  EXPECT_FALSE(right.MatchesDigest(right.Digest()));
  // Without a cipher there is nothing to recognise.
  TDataPassword empty(session_);
  EXPECT_FALSE(empty.MatchesDigest(stored));
}

TEST_F(DataPasswordTest, AssignSharesTheCipherWithoutOwningIt) {
  auto original = std::make_unique<TDataPassword>(session_);
  original->SetPassword("Secret");
  const TMD5Digest stored = original->EncryptedDigest();

  TDataPassword copy(session_);
  copy.SetPassword("Other");  // its own context is freed by the assignment
  copy.Assign(*original);
  EXPECT_EQ(copy.Password(), "Secret");
  EXPECT_EQ(copy.Digest(), original->Digest());
  EXPECT_EQ(copy.CryptoContext(), original->CryptoContext());
  EXPECT_FALSE(copy.OwnsCryptoContext());
  EXPECT_TRUE(copy.MatchesDigest(stored));

  // Assigning the copy back keeps the original owning its context.
  original->Assign(copy);
  EXPECT_TRUE(original->OwnsCryptoContext());
  EXPECT_TRUE(original->MatchesDigest(stored));

  // The copy dies first: the original's context must survive it.
  {
    TDataPassword short_lived(session_);
    short_lived.Assign(*original);
  }
  EXPECT_TRUE(original->MatchesDigest(stored));
}

}  // namespace
}  // namespace vorlek
