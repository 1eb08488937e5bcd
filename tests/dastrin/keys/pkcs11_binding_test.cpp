// The binding against an in-process module whose answers each case scripts: edge cases SoftHSM2 cannot
// produce (a module that lies about lengths and counts, fails a second call, keeps growing its result).
// Run under ASan (scripts/sanitize) to show that no path leaks or reads past a buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>

#include "dastrin/foundation/pkcs11_text.h"
#include "dastrin/keys/pkcs11.h"
#include "tests/support/softhsm.h"

namespace pk = dastrin::pkcs11;

namespace {

// What the fake module answers and records. One per test (the C entry points reach it through a global).
struct Fake {
  int initialize_calls = 0;
  int finalize_calls = 0;
  CK_RV initialize_rv = CKR_OK;
  // C_Sign: lengths reported by the query and by each fetch round; the fetch's return codes.
  CK_ULONG sign_len = 4;
  std::vector<CK_RV> sign_fetch_rv;     // per fetch round; CKR_OK once exhausted
  std::vector<CK_ULONG> sign_fetch_len; // length reported per fetch round; sign_len once exhausted
  int sign_fetches = 0;
  bool sign_data_null = false;
  // The 99 is a length no case passes, here and in the PIN lengths below, so an expected 0 can
  // only have been written by the call under test.
  CK_ULONG sign_data_len = 99;
  // Login / InitPIN / InitTokenInit arguments.
  bool login_pin_null = false;
  CK_ULONG login_pin_len = 99;
  // Starts at the opposite of what the tests expect, so a call that never arrives fails the check.
  // The same holds for etc_pin_null.
  bool initpin_pin_null = true;
  CK_ULONG initpin_pin_len = 99;
  std::string etc_label;
  bool etc_label_terminated = false;
  bool etc_pin_null = true;
  CK_ULONG etc_pin_len = 99;
  CK_ULONG etc_retry = 0;
  // Slot and mechanism lists: counts answered by the query and per fetch round.
  CK_RV list_query_rv = CKR_OK;
  CK_ULONG list_count = 2;
  // Empty means that each fetch round answers list_count. Otherwise round i takes entry i, and
  // rounds past the end repeat the last entry.
  std::vector<CK_ULONG> list_fetch_count;
  std::vector<CK_RV> list_fetch_rv;
  int list_fetches = 0;
  // Objects found and the count C_FindObjects reports above what it wrote.
  CK_ULONG objects = 5;
  // The search cursor. It runs on from one C_FindObjects call to the next and goes back to 0 only
  // when the test assigns a new Fake.
  CK_ULONG found_so_far = 0;
  CK_ULONG overcount = 0;
  // C_GetAttributeValue scripts.
  std::function<CK_RV(CK_ATTRIBUTE_PTR, CK_ULONG, int call)> attrs;
  // Counts length queries and fetches alike, unlike sign_fetches and list_fetches, which leave the
  // queries out.
  int attr_calls = 0;
  CK_TOKEN_INFO token{};
  std::function<void()> token_hook;  // runs inside C_GetTokenInfo
};
// Non-null only between SetUp and TearDown. The entry points use it unchecked, so none of them may
// run outside that span.
Fake* g = nullptr;

CK_RV FInitialize(void*) {
  ++g->initialize_calls;
  return g->initialize_rv;
}
CK_RV FFinalize(void*) {
  ++g->finalize_calls;
  return CKR_OK;
}

// Answers both list functions from one script. A null list is the count query; any other call is a
// fetch and uses up one round.
template <typename T>
CK_RV ListAnswer(T* list, CK_ULONG* count) {
  // The count is written even when list_query_rv is an error. The mechanism case whose query
  // answers CKR_BUFFER_TOO_SMALL depends on this, since its two entries come from that count.
  if (!list) {
    *count = g->list_count;
    return g->list_query_rv;
  }
  size_t round = g->list_fetches++;
  // Once the script ends, the last length it gave stays.
  CK_ULONG want = g->list_fetch_count.empty() ? g->list_count
                                              : g->list_fetch_count[std::min(round, g->list_fetch_count.size() - 1)];
  // Past the end of its script the return code falls back to CKR_OK, while the count keeps its
  // last value. A caller that went on past a script of failures would therefore succeed.
  CK_RV rv = round < g->list_fetch_rv.size() ? g->list_fetch_rv[round] : CKR_OK;
  // Reports the wanted count and writes no entries, so the caller learns the new size and has to
  // fetch again.
  if (rv == CKR_BUFFER_TOO_SMALL) {
    *count = want;
    return rv;
  }
  if (rv != CKR_OK) return rv;
  // Here *count is still the caller's room, so it must be read before it is overwritten below.
  // With room for 2 and a claim of 9, only 100 and 101 are written and 9 is reported.
  for (CK_ULONG i = 0; i < std::min(want, *count); ++i) list[i] = 100 + i;
  *count = want;
  return CKR_OK;
}
CK_RV FGetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) { return ListAnswer(list, count); }
CK_RV FGetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) { return ListAnswer(list, count); }

CK_RV FSign(CK_SESSION_HANDLE, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  // Recorded on the length query as well as on the fetch, so what the test sees comes from the
  // last call made.
  g->sign_data_null = data == nullptr;
  g->sign_data_len = len;
  if (!sig) {
    *sig_len = g->sign_len;
    return CKR_OK;
  }
  // Only fetches use up a round. A binding that gives up after the query leaves sign_fetches at 0.
  size_t round = g->sign_fetches++;
  CK_RV rv = round < g->sign_fetch_rv.size() ? g->sign_fetch_rv[round] : CKR_OK;
  CK_ULONG n = g->sign_fetch_len.empty() ? g->sign_len
                                         : g->sign_fetch_len[std::min(round, g->sign_fetch_len.size() - 1)];
  if (rv == CKR_BUFFER_TOO_SMALL) {
    *sig_len = n;
    return rv;
  }
  if (rv != CKR_OK) return rv;
  // Writes only if the whole result fits. A claim of 5000 bytes against room for 4 leaves the
  // buffer untouched, so any overrun would be the binding's own.
  if (n <= *sig_len) std::memset(sig, 0xAB, n);
  *sig_len = n;  // a lying module may claim more than it had room for
  return CKR_OK;
}

CK_RV FLogin(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  g->login_pin_null = pin == nullptr;
  g->login_pin_len = len;
  return CKR_OK;
}
CK_RV FInitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  g->initpin_pin_null = pin == nullptr;
  g->initpin_pin_len = len;
  return CKR_OK;
}

CK_RV FFindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  // With 5 objects and room for 3, the first call gives 1000 to 1002, the second 1003 and 1004,
  // and later ones nothing.
  CK_ULONG n = 0;
  while (n < max && g->found_so_far < g->objects) out[n++] = 1000 + g->found_so_far++;
  *count = n + g->overcount;
  return CKR_OK;
}

CK_RV FGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  // Hands the script the zero-based call number. A test must set attrs first, because calling an
  // empty std::function throws.
  return g->attrs(t, n, g->attr_calls++);
}

CK_RV FGetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
  // Runs before the record is filled, so a hook that waits holds the binding inside the module
  // call for as long as the test needs.
  if (g->token_hook) g->token_hook();
  *info = g->token;
  return CKR_OK;
}

CK_RV FWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR, void*) {
  // Neither answer waits, so a test that blocks on the resulting future gets its event without a
  // real slot change.
  return (flags & CKF_DONT_BLOCK) ? CKR_NO_EVENT : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV FEtcInitTokenInit(CK_SLOT_ID, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len, CK_ULONG retry, CK_UTF8CHAR_PTR label,
                        CK_SESSION_HANDLE_PTR session) {
  g->etc_pin_null = pin == nullptr;
  g->etc_pin_len = pin_len;
  g->etc_retry = retry;
  // Takes exactly 32 bytes, blanks and all, because the label is a fixed-width field and must not
  // be read up to a terminator.
  g->etc_label.assign(reinterpret_cast<const char*>(label), 32);
  // Reads the byte after the field, so the binding has to pass at least 33 readable bytes with a
  // zero in the last.
  g->etc_label_terminated = label[32] == 0;
  *session = 77;
  return CKR_OK;
}

class FakeModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before anything that could call an entry point, as they all go through g.
    g = &fake;
    // Functions not assigned below stay null. A test that makes the binding call another one needs
    // an entry here first.
    std::memset(&list, 0, sizeof list);
    list.version = {2, 40};
    list.C_Initialize = &FInitialize;
    list.C_Finalize = &FFinalize;
    list.C_GetSlotList = &FGetSlotList;
    list.C_GetMechanismList = &FGetMechanismList;
    list.C_GetTokenInfo = &FGetTokenInfo;
    list.C_Sign = &FSign;
    list.C_Login = &FLogin;
    list.C_InitPIN = &FInitPIN;
    list.C_FindObjects = &FFindObjects;
    list.C_GetAttributeValue = &FGetAttributeValue;
    list.C_WaitForSlotEvent = &FWaitForSlotEvent;
    std::memset(&etc, 0, sizeof etc);
    etc.ETC_InitTokenInit = &FEtcInitTokenInit;
    ctx = pk::Ctx::FromLists(&list, &etc);
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(dastrin::ui18n::SetLanguage("en"));
  }
  void TearDown() override {
    (void)dastrin::ui18n::SetLanguage("zh-cn");
    g = nullptr;
  }

  // An error that carries no return code becomes 0xDEAD, which no case expects, so it fails the
  // comparison instead of passing as some real code.
  static CK_RV CodeOf(const common::Error& e) { return pk::ReturnCode(e).value_or(0xDEAD); }

  // Members are destroyed in reverse order, so ctx goes before the lists whose addresses it was
  // given. That happens after TearDown has cleared g, so dropping ctx must not call back into the
  // module.
  Fake fake;
  CK_FUNCTION_LIST list;
  ETCK_FUNCTION_LIST_EX etc;
  std::shared_ptr<pk::Ctx> ctx;
};

// Sign first asks for the length and then fetches into a buffer of that size. CKR_BUFFER_TOO_SMALL
// with a larger length starts another round, up to pk::kMaxFetchRounds.
TEST_F(FakeModule, OutputShapeRounds) {
  struct Case {
    const char* name;
    CK_ULONG query_len;
    std::vector<CK_RV> fetch_rv;
    std::vector<CK_ULONG> fetch_len;
    CK_RV want_rv;  // 0: success
    size_t want_size;
    // Leaves out the length query: "grows once" has room for 4, is told 16 and fetches again,
    // which makes 2. The huge length is refused before the first fetch, which makes 0.
    int want_fetches;
  };
  // The growing case scripts ten refusals, so the round limit must not exceed ten, or the next
  // fetch would succeed. When the module refuses 4 bytes of room and again names 4, one fetch is
  // enough to give up, since another would change nothing.
  const Case cases[] = {
      {"exact", 4, {}, {}, 0, 4, 1},
      {"module writes less than it asked for", 8, {CKR_OK}, {3}, 0, 3, 1},
      {"grows once", 4, {CKR_BUFFER_TOO_SMALL}, {16}, 0, 16, 2},
      {"keeps growing: bounded", 4, std::vector<CK_RV>(10, CKR_BUFFER_TOO_SMALL),
       {8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096}, CKR_BUFFER_TOO_SMALL, 0, pk::kMaxFetchRounds},
      {"second call fails", 4, {CKR_DEVICE_ERROR}, {}, CKR_DEVICE_ERROR, 0, 1},
      {"claims more than the room", 4, {CKR_OK}, {5000}, CKR_GENERAL_ERROR, 0, 1},
      {"query reports a huge length", 0xFFFFFFFE, {}, {}, CKR_HOST_MEMORY, 0, 0},
      {"too small without a larger length", 4, {CKR_BUFFER_TOO_SMALL}, {4}, CKR_BUFFER_TOO_SMALL, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigns in place, so g still points at the right object while all counters and scripts start
    // afresh for the case.
    fake = Fake{};
    fake.sign_len = c.query_len;
    fake.sign_fetch_rv = c.fetch_rv;
    fake.sign_fetch_len = c.fetch_len;
    const uint8_t msg[] = {1, 2, 3};
    auto r = ctx->Sign(1, msg);
    if (c.want_rv == 0) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->size(), c.want_size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(CodeOf(r.error()), c.want_rv);
    }
    // Checked on failures too, so that a right error code reached through extra calls to the
    // module does not pass.
    EXPECT_EQ(fake.sign_fetches, c.want_fetches);
  }
}

TEST_F(FakeModule, EmptyMessageIsAStubPointer) {
  // A default span has a null data pointer. The binding must replace it with a non-null one of
  // length 0, and the test sees that the call arrived because the recorded length moved from 99 to
  // 0.
  auto r = ctx->Sign(1, std::span<const uint8_t>());
  ASSERT_TRUE(r);
  EXPECT_FALSE(fake.sign_data_null);
  EXPECT_EQ(fake.sign_data_len, 0u);
}

// An empty PIN is passed in two ways: Login sends a null pointer, InitPIN a non-null pointer with
// length 0. Folding the two into one helper would break one of them.
TEST_F(FakeModule, PinPointers) {
  ASSERT_TRUE(ctx->Login(1, CKU_USER, ""));
  EXPECT_TRUE(fake.login_pin_null);
  EXPECT_EQ(fake.login_pin_len, 0u);
  ASSERT_TRUE(ctx->Login(1, CKU_USER, "1234"));
  EXPECT_FALSE(fake.login_pin_null);
  EXPECT_EQ(fake.login_pin_len, 4u);
  ASSERT_TRUE(ctx->InitPIN(1, ""));
  EXPECT_FALSE(fake.initpin_pin_null);
  EXPECT_EQ(fake.initpin_pin_len, 0u);
}

TEST_F(FakeModule, InitTokenInitLabelAndPin) {
  struct Case {
    std::string label;
    std::string want;
  };
  // Fills the field exactly, leaving no blank at the end, so the terminating zero has to lie
  // outside the 32 bytes.
  const std::string l32(32, 'L');
  const std::string zhong = "\xE4\xB8\xAD";  // 中
  std::string zhong11;
  // Eleven characters of three bytes make 33, one too many. Ten of them take 30 bytes, and two
  // blanks fill the rest.
  for (int i = 0; i < 11; ++i) zhong11 += zhong;
  // After 29 bytes it would end at 33, so it is dropped for three blanks; after 28 it ends exactly
  // at 32 and stays.
  const std::string emoji = "\xF0\x9F\x94\x91";  // U+1F511, four bytes
  // A character that does not fit whole is left out and its bytes padded.
  const Case cases[] = {
      {l32, l32},
      {"", std::string(32, ' ')},
      {"token", "token" + std::string(27, ' ')},
      {std::string(40, 'x'), std::string(32, 'x')},
      {std::string(31, 'a') + "\xE2\x82\xAC" + std::string(6, 'b'), std::string(31, 'a') + " "},
      {std::string(30, 'a') + "\xC3\xA9" + "b", std::string(30, 'a') + "\xC3\xA9"},
      {zhong11, zhong11.substr(0, 30) + "  "},
      {std::string(29, 'a') + emoji, std::string(29, 'a') + "   "},
      {std::string(28, 'a') + emoji + "z", std::string(28, 'a') + emoji},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto sh = ctx->InitTokenInit(3, 15, "", c.label);
    ASSERT_TRUE(sh);
    EXPECT_EQ(*sh, 77u);
    EXPECT_EQ(fake.etc_label, c.want);
    EXPECT_TRUE(fake.etc_label_terminated);
    // InitTokenInit treats an empty PIN as InitPIN does, with a non-null pointer and length 0.
    EXPECT_FALSE(fake.etc_pin_null);
    EXPECT_EQ(fake.etc_pin_len, 0u);
    EXPECT_EQ(fake.etc_retry, 15u);
  }
}

TEST_F(FakeModule, CountLists) {
  struct Case {
    const char* name;
    bool mechanisms;
    // CKR_BUFFER_TOO_SMALL on the count query is an error for slots, but for mechanisms the count
    // that came with it is used and the fetch goes ahead.
    CK_RV query_rv;
    std::vector<CK_RV> fetch_rv;
    std::vector<CK_ULONG> fetch_count;
    CK_RV want_rv;
    size_t want;
  };
  // The growing slot case scripts nine refusals. A tenth fetch would be given the 11 entries it
  // has room for, so this case holds pk::kMaxFetchRounds to nine at most.
  const Case cases[] = {
      {"slots", false, CKR_OK, {}, {}, 0, 2},
      {"slot added between the calls", false, CKR_OK, {CKR_BUFFER_TOO_SMALL}, {3}, 0, 3},
      {"slots keep growing: bounded", false, CKR_OK, std::vector<CK_RV>(9, CKR_BUFFER_TOO_SMALL),
       {3, 4, 5, 6, 7, 8, 9, 10, 11}, CKR_BUFFER_TOO_SMALL, 0},
      {"slot count query fails", false, CKR_BUFFER_TOO_SMALL, {}, {}, CKR_BUFFER_TOO_SMALL, 0},
      {"mechanism count query answers too small", true, CKR_BUFFER_TOO_SMALL, {}, {}, 0, 2},
      {"claims more entries than the room", false, CKR_OK, {CKR_OK}, {9}, CKR_GENERAL_ERROR, 0},
      {"second call fails", true, CKR_OK, {CKR_DEVICE_ERROR}, {}, CKR_DEVICE_ERROR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = Fake{};
    fake.list_query_rv = c.query_rv;
    fake.list_fetch_rv = c.fetch_rv;
    fake.list_fetch_count = c.fetch_count;
    size_t got = 0;
    // Holds success until a call fails. The two calls return different list types, so the size and
    // the error are brought into common variables for the checks below.
    common::Status st;
    if (c.mechanisms) {
      auto r = ctx->GetMechanismList(1);
      if (r) got = r->size(); else st = std::unexpected(r.error());
    } else {
      auto r = ctx->GetSlotList(true);
      if (r) got = r->size(); else st = std::unexpected(r.error());
    }
    if (c.want_rv == 0) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(CodeOf(st.error()), c.want_rv);
    }
  }
  // A huge count is refused before anything is allocated.
  fake = Fake{};
  // About 1.1 trillion entries, some 8 TiB at eight bytes each. The literal needs a CK_ULONG wider
  // than 32 bits.
  fake.list_count = 0xFFFFFFFFFFull;
  auto r = ctx->GetSlotList(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), CKR_HOST_MEMORY);
}

TEST_F(FakeModule, FindObjectsNeverCopiesMoreThanItsRoom) {
  auto a = ctx->FindObjects(1, 3);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->handles, (std::vector<pk::ObjectHandle>{1000, 1001, 1002}));
  // False although two objects are still to be found: `more` says that the module reported more
  // than the room given, not that the search has something left.
  EXPECT_FALSE(a->more);
  auto b = ctx->FindObjects(1, 3);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->handles, (std::vector<pk::ObjectHandle>{1003, 1004}));
  // A module that reports 1000 more than it wrote: only the room is read, and `more` tells.
  fake = Fake{};
  // The module writes 3 handles and reports 1003.
  fake.overcount = 1000;
  auto c = ctx->FindObjects(1, 3);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->handles.size(), 3u);
  EXPECT_TRUE(c->more);
}

TEST_F(FakeModule, GetAttributeValue) {
  const std::string abc = "abc";
  // Attribute 1 is "abc", attribute 2 unavailable.
  auto normal = [&](CK_ATTRIBUTE_PTR t, CK_ULONG n, int) {
    EXPECT_EQ(n, 2u);
    // A null pValue marks the length query. On the later fetch the binding supplies a buffer for
    // the first attribute.
    if (!t[0].pValue) {
      t[0].ulValueLen = 3;
      t[1].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      return CKR_OK;
    }
    // An attribute reported as unavailable must get no buffer on the fetch, so its pointer is
    // still null there.
    EXPECT_EQ(t[1].pValue, nullptr);
    std::memcpy(t[0].pValue, abc.data(), 3);
    return CKR_OK;
  };
  struct Case {
    const char* name;
    std::function<CK_RV(CK_ATTRIBUTE_PTR, CK_ULONG, int)> script;
    CK_RV want_rv;
  };
  const Case cases[] = {
      {"one unavailable", normal, 0},
      {"type invalid on the first call",
       [](CK_ATTRIBUTE_PTR t, CK_ULONG, int) {
         // Same unavailable length as in the first case, but with an error code. The code decides:
         // it is passed on and no partial result is returned.
         t[1].ulValueLen = CK_UNAVAILABLE_INFORMATION;
         return CKR_ATTRIBUTE_TYPE_INVALID;
       },
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"huge length",
       [](CK_ATTRIBUTE_PTR t, CK_ULONG, int) {
         t[0].ulValueLen = 0xFFFFFFFE;
         t[1].ulValueLen = 1;
         return CKR_OK;
       },
       CKR_HOST_MEMORY},
      {"second call fails",
       [&](CK_ATTRIBUTE_PTR t, CK_ULONG n, int call) { return call == 0 ? normal(t, n, call) : CKR_DEVICE_ERROR; },
       CKR_DEVICE_ERROR},
      {"second call claims more than the room",
       [&](CK_ATTRIBUTE_PTR t, CK_ULONG n, int call) {
         CK_RV rv = normal(t, n, call);
         // Three bytes were copied, yet 4096 are claimed. The binding has to compare the length
         // with its own buffer again after the fetch, not only after the query.
         if (call > 0) t[0].ulValueLen = 4096;
         return rv;
       },
       CKR_GENERAL_ERROR},
      {"keeps answering too small: bounded",
       [](CK_ATTRIBUTE_PTR t, CK_ULONG, int call) {
         // The length grows with each call, 3, 4, 5 and so on, so there is always a reason to try
         // again and only the round limit ends it.
         t[0].ulValueLen = 3 + call;
         t[1].ulValueLen = 1;
         return t[0].pValue ? CKR_BUFFER_TOO_SMALL : CKR_OK;
       },
       CKR_BUFFER_TOO_SMALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = Fake{};
    fake.attrs = c.script;
    // The value "ignored" must play no part. Only the type of a requested attribute counts, and
    // the result for CKA_ID comes back empty.
    const pk::Attribute want[] = {pk::NewAttribute(CKA_LABEL), pk::NewAttribute(CKA_ID, "ignored")};
    auto r = ctx->GetAttributeValue(1, 2, want);
    if (c.want_rv == 0) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[0], pk::NewAttribute(CKA_LABEL, "abc"));
      EXPECT_EQ((*r)[1], pk::NewAttribute(CKA_ID));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(CodeOf(r.error()), c.want_rv);
    }
    // Leaves room for a query and a fetch in each round plus one more call, so the test bounds the
    // work without fixing the exact sequence.
    EXPECT_LE(fake.attr_calls, 2 * pk::kMaxFetchRounds + 1);
  }
}

TEST_F(FakeModule, TokenInfoTextFields) {
  // Blanks the whole record, numbers included, so fields not set below hold 0x20 bytes and only
  // those that are set can be checked.
  std::memset(&fake.token, ' ', sizeof fake.token);
  std::memcpy(fake.token.label, "abcde", 5);
  // The length is given because the value contains NULs. The 12 blanks after it in the 16-byte
  // field are what gets trimmed.
  std::memcpy(fake.token.serialNumber, "12\0\0", 4);
  fake.token.flags = CKF_TOKEN_INITIALIZED;
  fake.token.hardwareVersion = {2, 6};
  auto t = ctx->GetTokenInfo(9);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Label, "abcde");
  EXPECT_EQ(t->SerialNumber, std::string("12\0\0", 4));  // NULs stay; only blanks are trimmed
  EXPECT_EQ(t->Flags, CKF_TOKEN_INITIALIZED);
  EXPECT_EQ(t->HardwareVersion, (pk::Version{2, 6}));
  // Slot 9 was asked for, but CK_TOKEN_INFO has no slot or certificate label, so both fields keep
  // their defaults.
  EXPECT_EQ(t->SlotID, 0u);
  EXPECT_EQ(t->CertLabel, "");
}

TEST_F(FakeModule, LifeCycle) {
  ASSERT_TRUE(ctx->Initialize());
  fake.initialize_rv = CKR_CRYPTOKI_ALREADY_INITIALIZED;
  auto again = ctx->Initialize();
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // 0x191 is the numeric value of this return code, so the message is the translated text filed
  // under the code itself.
  EXPECT_EQ(again.error().Message(), dastrin::ui18n::Tr(0x191));
  fake.initialize_rv = CKR_OK;
  ASSERT_TRUE(ctx->Finalize());
  ASSERT_TRUE(ctx->Initialize());  // the same context starts again after Finalize
  EXPECT_EQ(fake.finalize_calls, 1);

  // A wait that the module refuses still gives exactly one event, carrying the code.
  auto ev = ctx->WaitForSlotEvent(CKF_DONT_BLOCK).get();
  EXPECT_EQ(ev.SlotID, 0u);
  EXPECT_EQ(ev.rv, CKR_NO_EVENT);

  ctx->Destroy();
  auto fin = ctx->Finalize();
  ASSERT_FALSE(fin);
  EXPECT_EQ(CodeOf(fin.error()), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(fake.finalize_calls, 1);  // the module was not called again
  // Every other member answers the same way instead of reaching a freed record.
  auto s = ctx->Sign(1, std::span<const uint8_t>());
  ASSERT_FALSE(s);
  EXPECT_EQ(CodeOf(s.error()), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(ctx->WaitForSlotEvent(0).get().rv, CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(FakeModule, DestroyWhileACallRuns) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  fake.token_hook = [&] {
    // A promise can be set only once, so a second run of this hook would throw. That is why the
    // hook is removed before the last call.
    entered.set_value();
    released.wait();
  };
  // Needs std::launch::async: a deferred call would not start until call.get(), and the wait on
  // the next line would never end.
  auto call = std::async(std::launch::async, [&] { return ctx->GetTokenInfo(1); });
  entered.get_future().wait();
  // Must return while the call is still held in the hook, since release is set only afterwards. A
  // Destroy that waited for running calls would hang here.
  ctx->Destroy();  // the running call keeps its own reference to the record
  release.set_value();
  EXPECT_TRUE(call.get());
  fake.token_hook = nullptr;
  auto after = ctx->GetTokenInfo(1);
  ASSERT_FALSE(after);
  EXPECT_EQ(CodeOf(after.error()), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// ---- Values and encodings (no module) ----

TEST(Pkcs11Values, AttributeEncodings) {
  auto ul = [](CK_ULONG v) { return pk::ULongBytes(v); };
  struct Case {
    const char* name;
    pk::Attribute got;
    pk::Bytes want;
  };
  pk::Bytes le2048(sizeof(CK_ULONG), 0);
  // 2048 is 0x800, so in little-endian order byte 0 is 0x00 and byte 1 is 0x08.
  le2048[1] = 0x08;
  // Booleans take one byte and integers a full CK_ULONG, with -1 giving all 0xFF. Dates are always
  // eight characters: year 999 gets a leading blank, and year 12345 keeps its first four digits,
  // 1234.
  const Case cases[] = {
      {"yes", pk::NewAttribute(CKA_TOKEN, true), {0x01}},
      {"no", pk::NewAttribute(CKA_TOKEN, false), {0x00}},
      {"2048", pk::NewAttribute(CKA_MODULUS_BITS, 2048), le2048},
      {"-1", pk::NewAttribute(CKA_CLASS, -1), pk::Bytes(sizeof(CK_ULONG), 0xFF)},
      {"unsigned long", pk::NewAttribute(CKA_CLASS, CKO_PRIVATE_KEY), ul(3)},
      {"text", pk::NewAttribute(CKA_LABEL, "ab"), {'a', 'b'}},
      {"none", pk::NewAttribute(CKA_ID), {}},
      {"5 March 2021", pk::NewAttribute(CKA_START_DATE, pk::Date{2021, 3, 5}),
       {'2', '0', '2', '1', '0', '3', '0', '5'}},
      {"year 999", pk::NewAttribute(CKA_END_DATE, pk::Date{999, 12, 31}), {' ', '9', '9', '9', '1', '2', '3', '1'}},
      {"year 12345", pk::NewAttribute(CKA_END_DATE, pk::Date{12345, 1, 2}), {'1', '2', '3', '4', '0', '1', '0', '2'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Value, c.want);
  }
  EXPECT_EQ(sizeof(CK_ULONG), 8u);  // native ABI of this platform
}

TEST(Pkcs11Values, Templates) {
  // With no attributes the pointer is null as well as the count 0, so callers can pass both on as
  // they are.
  pk::CTemplate empty{std::span<const pk::Attribute>()};
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.count(), 0u);
  const pk::Attribute attrs[] = {pk::NewAttribute(CKA_LABEL, "x"), pk::NewAttribute(CKA_ID),
                                 pk::NewAttribute(CKA_TOKEN, true)};
  pk::CTemplate t(attrs);
  ASSERT_EQ(t.count(), 3u);
  // An attribute without a value becomes a null pointer with length 0, the form a length query
  // needs.
  EXPECT_EQ(t.data()[1].pValue, nullptr);
  EXPECT_EQ(t.data()[1].ulValueLen, 0u);
  EXPECT_EQ(t.data()[0].ulValueLen, 1u);
  EXPECT_NE(t.data()[0].pValue, attrs[0].Value.data());  // a copy for the call
}

TEST(Pkcs11Values, Mechanisms) {
  const pk::Mechanism two[] = {pk::NewMechanism(CKM_RSA_PKCS), pk::NewMechanism(CKM_SHA256)};
  // Two mechanisms and none are refused alike, with an error and no mechanism.
  for (auto span : {std::span<const pk::Mechanism>(two), std::span<const pk::Mechanism>()}) {
    auto r = pk::CMechanism::Make(span);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "expected exactly one mechanism");
  }
  // Round brackets matter: Bytes(12, 1) is twelve bytes of value 1, while braces would give the
  // two bytes 12 and 1.
  auto gcm = std::make_shared<pk::GCMParams>(pk::Bytes(12, 1), pk::Bytes(5, 2), 128);
  const pk::Mechanism m[] = {pk::NewMechanism(CKM_AES_GCM, gcm)};
  auto first = pk::CMechanism::Make(m);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->get()->ulParameterLen, sizeof(CK_GCM_PARAMS));
  // Converts the same parameter object again while the first result is still held. The blocks are
  // counted on the shared object, so two conversions do not add up to four.
  auto second = pk::CMechanism::Make(m);
  ASSERT_TRUE(second);
  EXPECT_EQ(gcm->Blocks(), 2u);  // only the second conversion's IV and AAD remain
  EXPECT_EQ(gcm->IV(), pk::Bytes(12, 1));
  gcm->Free();
  EXPECT_EQ(gcm->Blocks(), 0u);
  // After Free the IV can no longer be read back, so a caller that needs it must take it before.
  EXPECT_TRUE(gcm->IV().empty());

  // The OAEP and ECDH1 records point at copies of their data held by the call.
  auto oaep = std::make_shared<pk::OAEPParams>();
  oaep->HashAlg = CKM_SHA256;
  oaep->MGF = CKG_MGF1_SHA256;
  oaep->SourceType = CKZ_DATA_SPECIFIED;
  oaep->SourceData = {7, 8, 9};
  const pk::Mechanism om[] = {pk::NewMechanism(CKM_RSA_PKCS_OAEP, oaep)};
  auto o = pk::CMechanism::Make(om);
  ASSERT_TRUE(o);
  ASSERT_EQ((*o)->get()->ulParameterLen, sizeof(CK_RSA_PKCS_OAEP_PARAMS));
  auto* op = static_cast<CK_RSA_PKCS_OAEP_PARAMS*>((*o)->get()->pParameter);
  EXPECT_EQ(op->hashAlg, CKM_SHA256);
  ASSERT_EQ(op->ulSourceDataLen, 3u);
  // A different address with equal bytes shows a real copy; either check alone would not.
  EXPECT_NE(op->pSourceData, oaep->SourceData.data());
  EXPECT_EQ(std::memcmp(op->pSourceData, oaep->SourceData.data(), 3), 0);

  auto ecdh = std::make_shared<pk::ECDH1DeriveParams>();
  ecdh->KDF = CKD_NULL;
  ecdh->PublicKeyData = {4, 1, 2};
  const pk::Mechanism em[] = {pk::NewMechanism(CKM_ECDH1_DERIVE, ecdh)};
  auto e = pk::CMechanism::Make(em);
  ASSERT_TRUE(e);
  auto* ep = static_cast<CK_ECDH1_DERIVE_PARAMS*>((*e)->get()->pParameter);
  // SharedData was never set, so it must appear as null with length 0 and not as a pointer to an
  // empty buffer.
  EXPECT_EQ(ep->pSharedData, nullptr);
  EXPECT_EQ(ep->ulSharedDataLen, 0u);
  ASSERT_EQ(ep->ulPublicDataLen, 3u);
  EXPECT_EQ(ep->pPublicData[0], 4);

  // Plain parameter bytes and none.
  const pk::Mechanism plain[] = {pk::NewMechanism(CKM_AES_CBC, pk::Bytes(16, 0x11))};
  auto p = pk::CMechanism::Make(plain);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->get()->ulParameterLen, 16u);
  const pk::Mechanism none[] = {pk::NewMechanism(CKM_RSA_PKCS)};
  auto n = pk::CMechanism::Make(none);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->get()->pParameter, nullptr);
  EXPECT_EQ((*n)->get()->ulParameterLen, 0u);
}

TEST(Pkcs11Values, ErrorTexts) {
  // These tests have no fixture, so the language is set here and changed to zh-cn at the end by
  // hand.
  ASSERT_TRUE(dastrin::ui18n::SetLanguage("en"));
  EXPECT_EQ(pk::RvError(CKR_PIN_INCORRECT).Message(), "The specified PIN is incorrect.");
  EXPECT_EQ(pk::RvError(CKR_PIN_INCORRECT).Code(), 0xA0);
  // A code without a text still says which code it was.
  EXPECT_NE(pk::RvError(0x80000001).Message().find("0x80000001"), std::string::npos);
  // The return code must survive wrapping, so callers can still branch on it after context has
  // been added.
  auto wrapped = common::Error::Wrap(pk::RvError(CKR_DEVICE_ERROR), "outer");
  EXPECT_EQ(pk::ReturnCode(wrapped), CKR_DEVICE_ERROR);
  // An error not made from a return code gives no value, which keeps it apart from every real
  // code.
  EXPECT_EQ(pk::ReturnCode(common::Error("plain")), std::nullopt);
  (void)dastrin::ui18n::SetLanguage("zh-cn");
}

// ---- Loading real libraries ----

TEST(Pkcs11Loading, OnlyModulesWithBothListsLoad) {
  struct Case {
    std::string path;
    bool loads;
  };
  const Case cases[] = {
      {"/nonexistent/libeToken.so", false},
      {"libsofthsm2.so", false},  // relative: never searched for
      {testsupport::SoftHsmModule().string(), false},  // a standard module without the eToken list
      {testsupport::EtokenShimModule().string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // New reports failure as a null context. The context is a temporary, so each case drops its
    // own before the next path is tried.
    EXPECT_EQ(pk::Ctx::New(c.path) != nullptr, c.loads);
  }
}

}  // namespace
