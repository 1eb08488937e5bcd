/*
 * Pins the number and the spelling of the API enumerators, so that renumbering or renaming one
 * fails here; one table drives value to number, value to name and name back to value.
 */
#include "dastrin/foundation/api_enums.h"

#include <gtest/gtest.h>

using dastrin::api::CertSource;
using dastrin::api::TimestampType;

namespace {

TEST(ApiEnums, CertSourceNamesAndNumbers) {
  struct Case {
    CertSource value;
    int32_t number;
    const char* name;
  };
  const std::vector<Case> cases = {
      {CertSource::All, 0, "All"},         {CertSource::Local, 1, "Local"}, {CertSource::Mirelle, 2, "Mirelle"},
      {CertSource::Pellion, 3, "Pellion"}, {CertSource::Share, 4, "Share"}, {CertSource::Other, 5, "Other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int32_t>(c.value), c.number);
    EXPECT_EQ(dastrin::api::CertSourceName(c.value), c.name);
    EXPECT_EQ(dastrin::api::CertSourceFromName(c.name), c.value);
  }
  // 9 lies outside the enum and gets an empty name. Name lookup is case-sensitive: "Local" is
  // found, "local" is not.
  EXPECT_EQ(dastrin::api::CertSourceName(static_cast<CertSource>(9)), "");
  EXPECT_FALSE(dastrin::api::CertSourceFromName("local"));
  EXPECT_EQ(static_cast<int32_t>(TimestampType::Default), 0);
  EXPECT_EQ(static_cast<int32_t>(TimestampType::Custom), 1);
  EXPECT_EQ(dastrin::api::TimestampTypeName(TimestampType::Custom), "Custom");
}

}  // namespace
