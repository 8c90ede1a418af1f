/*
 * Checks the error list through its public calls: the text it renders, how Append creates or grows
 * a list, how members are reached by unwrapping and matching, and how it sorts. Append takes a
 * target first, then the errors or lists to add, and ErrorOrNil turns the result into a plain
 * error value that tests false when the list is empty. The test cases share no state, but inside
 * AppendShapes the steps work on one growing list, so their order matters.
 */
#include "errorlist/errorlist.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace errorlist {
namespace {

TEST(ErrorList, Texts) {
  auto a = base::New("first");
  auto b = base::New("second");
  struct Case {
    std::vector<base::Error> errs;
    std::string want;
  };
  // An empty list still prints a plural header and a line holding just a tab. A message with a
  // line break gets one bullet, and its second line stays unindented.
  const Case cases[] = {
      {{}, "0 errors occurred:\n\t\n\n"},
      {{a}, "1 error occurred:\n\t* first\n\n"},
      {{a, b}, "2 errors occurred:\n\t* first\n\t* second\n\n"},
      {{base::New("multi\nline"), b}, "2 errors occurred:\n\t* multi\nline\n\t* second\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListFormatFunc(c.errs), c.want);
  auto l = Append(nullptr, a, b);
  EXPECT_EQ(base::Errorf("rpc failed: %w", l->ErrorOrNil()).Message(),
            "rpc failed: 2 errors occurred:\n\t* first\n\t* second\n\n");
  // A custom formatter replaces the whole default text, header included.
  l->ErrorFormat = [](const std::vector<base::Error>& e) { return std::to_string(e.size()) + " problems"; };
  EXPECT_EQ(l->ErrorOrNil().Message(), "2 problems");
}

TEST(ErrorList, AppendShapes) {
  auto a = base::New("a"), b = base::New("b"), c = base::New("c"), d = base::New("d"), e = base::New("e");

  auto empty = Append(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Errors.empty());
  EXPECT_FALSE(empty->ErrorOrNil());
  EXPECT_EQ(empty->Message(), "0 errors occurred:\n\t\n\n");

  // The plain error a becomes the first member and the null error is dropped, so three arguments
  // give two members.
  auto two = Append(a, base::Error(), b);
  ASSERT_EQ(two->Errors.size(), 2u);

  // Extending a list extends the very object.
  auto held = two;
  auto three = Append(nullptr, c, d, e);
  auto five = Append(two, three);
  EXPECT_EQ(five, held);
  EXPECT_EQ(held->Errors.size(), 5u);
  // ... also when the list arrives as a plain error value.
  auto via_error = Append(held->ErrorOrNil(), base::New("f"));
  EXPECT_EQ(via_error, held);
  EXPECT_EQ(held->Errors.size(), 6u);

  // A plain error as target starts a new list, and the list after it is flattened: a, then b and
  // c, makes three.
  auto fresh = Append(a, Append(nullptr, b, c));
  ASSERT_EQ(fresh->Errors.size(), 3u);
  EXPECT_EQ(fresh->Errors[0], a);
  EXPECT_EQ(fresh->Errors[2], c);

  // Nested lists are flattened one level only, absent lists add nothing.
  auto inner = Append(nullptr, d);
  auto outer_list = std::make_shared<Error>();
  outer_list->Errors.push_back(ToError(inner));
  // Flattening removes outer_list but keeps its single member, which is itself a list.
  auto flat = Append(nullptr, ToError(outer_list), ErrorPtr());
  ASSERT_EQ(flat->Errors.size(), 1u);
  EXPECT_TRUE(AsList(flat->Errors[0]));
}

TEST(ErrorList, UnwrapAndMatching) {
  auto a = base::New("a"), b = base::New("b"), c = base::New("c");
  auto cause = base::New("root cause");
  auto l = Append(nullptr, a, base::Errorf("b failed: %w", cause), c);
  base::Error u = l->Unwrap();
  ASSERT_TRUE(u);
  EXPECT_EQ(u.Message(), "a");
  std::vector<std::string> seen;
  // Walk the chain as Unwrap does, one member at a time.
  struct Walker {
    // A link with members after it reports two causes, the second being the rest of the chain. Any
    // other count ends the walk.
    static base::Error Next(const base::Error& e) {
      auto causes = e.Causes();
      return causes.size() == 2 ? causes[1] : base::Error();
    }
  };
  for (base::Error cur = u; cur; cur = Walker::Next(cur)) seen.push_back(cur.Message());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b failed: root cause", "c"}));

  EXPECT_TRUE(base::Is(l->ErrorOrNil(), a));
  EXPECT_TRUE(base::Is(l->ErrorOrNil(), cause));
  EXPECT_TRUE(base::Is(l->ErrorOrNil(), c));
  // Matching goes by identity: another error with the same text "a" is not found.
  EXPECT_FALSE(base::Is(l->ErrorOrNil(), base::New("a")));
  EXPECT_EQ(Append(nullptr, a)->Unwrap(), a);
  EXPECT_FALSE(Append(nullptr)->Unwrap());
  auto st = Append(nullptr, base::StatusErr(base::Code::NotFound, "gone"));
  EXPECT_EQ(base::CodeOf(st->ErrorOrNil()), base::Code::NotFound);
}

TEST(ErrorList, SortingAndDebugText) {
  auto l = Append(nullptr, base::New("b"), base::New("a"));
  EXPECT_EQ(l->Len(), 2u);
  EXPECT_TRUE(l->Less(1, 0));
  l->Swap(0, 1);
  EXPECT_EQ(l->Errors[0].Message(), "a");
  EXPECT_EQ(l->GoString(), "*errorlist.Error{Errors:[]error{\"a\", \"b\"}, ErrorFormat:(errorlist.ErrorFormatFunc)(nil)}");
  Error stack_list;
  stack_list.Errors.push_back(base::New("x"));
  EXPECT_EQ(stack_list.ErrorOrNil().Message(), "1 error occurred:\n\t* x\n\n");
}

}  // namespace
}  // namespace errorlist
