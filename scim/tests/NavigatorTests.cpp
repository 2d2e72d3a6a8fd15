/*
 * Checks how a navigator moves through a property tree, how a change made through it travels from
 * the changed property up to the navigator's source, and what the subscribers on the way do with
 * it. recordedHolder() builds a small tree whose top writes each delivery to the log behind
 * deliveries(). That log is shared by the whole process, so tests clear it before the step they
 * measure. child() reads the tree without a navigator, so looking at a value delivers nothing. The
 * later tests use full user resources for the "schemas" list, cloning and visiting.
 */
#include <scim/prop/Navigator.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/prop/Resource.hpp>
#include <scim/prop/Subscriber.hpp>
#include <scim/schema/Errors.hpp>

#include "ResourceTestSupport.hpp"

namespace scim::prop {
namespace {

using scim::testing::attributeFrom;
using scim::testing::email;
using scim::testing::kEnterpriseUrn;
using scim::testing::kUserUrn;
using scim::testing::textOf;
using scim::testing::userOf;
using scim::testing::userType;

// One line per delivery to a property annotated "@TestRecorder": its events in order, as
// "<type> <source path> <previous value>", joined by "; ".
std::vector<std::string>& deliveries() {
  // Static, so recorders can write to it without holding a reference and it outlives each tree.
  static std::vector<std::string> log;
  // A static initialiser runs once, on the first call. That call has to come before a tree with
  // "@TestRecorder" is built, because the annotation is looked up by this name.
  static const bool registered = [] {
    struct Recorder : Subscriber {
      core::Error Notify(Property&, Events& events) override {
        std::string line;
        // The callback returns success to go on to the next event; the expectation around it
        // catches an error from the iteration itself.
        EXPECT_FALSE(events.ForEachEvent([&line](const Event& event) {
          line += (line.empty() ? "" : "; ") +
                  std::string(event.Type() == EventAssigned ? "assigned " : "unassigned ") +
                  event.Source()->Attribute()->Path() + " " + show(event.PreModData());
          return core::Success();
        }));
        // There is one entry for each delivery, not for each event. Several events that arrive
        // together share a line, which lets a test tell one delivery of four events from four
        // deliveries.
        log.push_back(line);
        return core::Success();
      }
    };
    // Each annotated property gets a recorder of its own, but all of them write to the one log.
    SubscriberFactory().Register("@TestRecorder", [](Property&, const core::json::Object&) {
      return std::make_shared<Recorder>();
    });
    return true;
  }();
  (void)registered;
  return log;
}

// A complex property whose own subscriber records what reaches it, over a list of texts, a
// text and a list of emails that keeps one primary and drops elements that lost their value.
PropertyPtr recordedHolder() {
  // Besides emptying the log, this call makes sure the recorder is registered before the
  // annotations below are read.
  deliveries().clear();
  return NewComplex(attributeFrom(R"({"id": "holder", "name": "holder", "type": "complex",
      "_annotations": {"@TestRecorder": {}},
      "subAttributes": [
        {"id": "tags", "name": "tags", "_path": "tags", "multiValued": true, "_index": 0},
        {"id": "title", "name": "title", "_path": "title", "_index": 1},
        {"id": "emails", "name": "emails", "_path": "emails", "type": "complex",
         "multiValued": true, "_index": 2,
         "_annotations": {"@AutoCompact": {}, "@ExclusivePrimary": {},
                          "@ElementAnnotations": {"@StateSummary": {}}},
         "subAttributes": [
           {"id": "emails.value", "name": "value", "_path": "emails.value", "_index": 0},
           {"id": "emails.primary", "name": "primary", "_path": "emails.primary",
            "type": "boolean", "_index": 1, "_annotations": {"@Primary": {}}}]}]})"));
}

// A text index picks a sub-attribute and an integer picks a list element. A failed lookup is
// reported here and returns null.
PropertyPtr child(const PropertyPtr& property, const RawValue& index) {
  core::Result<PropertyPtr> found = property->ChildAtIndex(index);
  EXPECT_TRUE(found && *found) << show(index);
  return found ? *found : nullptr;
}

TEST(Navigator, MovesByNameInAnyLetterCase) {
  Resource user = NewResource(userType());
  DefaultNavigator navigator = user.Navigator();
  // The comparison below is between pointers: the navigator must stand on the very property the
  // tree holds, not on an equal copy.
  const PropertyPtr userName = child(user.RootProperty(), "userName");
  for (const char* spelling : {"userName", "USERNAME", "username"}) {
    navigator.Dot(spelling);
    EXPECT_EQ(navigator.Current(), userName) << spelling;
    // The source counts as the first level, so one move makes the depth 2.
    EXPECT_EQ(navigator.Depth(), 2u);
    // Going back to the root is needed before the next spelling, which would otherwise be looked
    // up below userName.
    navigator.Retract();
  }
  // An extension is reached by its schema id.
  navigator.Dot(kEnterpriseUrn).Dot("EMPLOYEENUMBER").Replace("42");
  EXPECT_FALSE(navigator.HasError()) << navigator.Error();
  EXPECT_EQ(navigator.Depth(), 3u);
  EXPECT_EQ(navigator.Current()->Raw(), RawValue("42"));
  // Moving down leaves the source alone; it stays the root the navigator started from.
  EXPECT_EQ(navigator.Source(), user.RootProperty());
}

// Callers can chain moves and changes and look at the error once at the end, because after a
// failure the rest of the chain does nothing.
TEST(Navigator, AnErrorStopsMovesAndChangesUntilCleared) {
  Resource user = NewResource(userType());
  DefaultNavigator navigator = user.Navigator();
  navigator.Dot("foo");
  ASSERT_TRUE(navigator.HasError());
  EXPECT_EQ(textOf(navigator.Error()), "invalidPath: no attribute named 'foo' from ''");
  EXPECT_TRUE(tools::errorIs(navigator.Error(), spec::ErrInvalidPath));
  EXPECT_EQ(navigator.Depth(), 1u) << "a failed move pushes nothing";

  // Without the stop, this chain would be valid and would write "alice" to the user.
  navigator.Dot("userName").Replace("alice");
  EXPECT_EQ(navigator.Depth(), 1u);
  EXPECT_TRUE(child(user.RootProperty(), "userName")->IsUnassigned());
  // The first error is kept, so it still names the move that went wrong.
  EXPECT_EQ(textOf(navigator.Error()), "invalidPath: no attribute named 'foo' from ''");
  int walked = 0;
  // Iteration obeys the same rule: it returns the recorded error and never calls the callback.
  EXPECT_EQ(navigator.ForEachChild([&walked](std::size_t, const PropertyPtr&) {
    ++walked;
    return core::Success();
  }),
            navigator.Error());
  EXPECT_EQ(walked, 0);

  navigator.Retract().Retract();
  EXPECT_EQ(navigator.Depth(), 1u) << "the source stays";
  navigator.ClearError();
  EXPECT_FALSE(navigator.HasError());
  // The same chain that was ignored above works once the error is cleared, and it starts from the
  // root.
  navigator.Dot("userName").Replace("alice");
  EXPECT_EQ(child(user.RootProperty(), "userName")->Raw(), RawValue("alice"));
}

// A failed move by name gives "invalidPath", a failed move by position or by criteria gives
// "noTarget". A list does not pass a name on to its elements, so "value" is found only after At()
// has picked one.
TEST(Navigator, MovesThatFindNothing) {
  Resource user = userOf({{"userName", "alice"}, {"emails", RawValue::List{email("a")}}});
  struct Case {
    const char* row;
    std::function<void(DefaultNavigator&)> moves;
    std::string error;
    // Counts the source plus the moves that succeeded. Dot("userName").Dot("x") gives 2, as the
    // second move fails; emails, element 0 and value give 4.
    std::size_t depth;
  } cases[] = {
      {"below a simple property", [](DefaultNavigator& n) { n.Dot("userName").Dot("x"); },
       "invalidPath: no attribute named 'x' from 'userName'", 2},
      {"by name in a list", [](DefaultNavigator& n) { n.Dot("emails").Dot("value"); },
       "invalidPath: no attribute named 'value' from 'emails'", 2},
      {"by position outside a list", [](DefaultNavigator& n) { n.Dot("name").At(0); },
       "noTarget: no target at index '0' from 'name'", 2},
      {"past the end", [](DefaultNavigator& n) { n.Dot("emails").At(5); },
       "noTarget: no target at index '5' from 'emails'", 2},
      {"before the start", [](DefaultNavigator& n) { n.Dot("emails").At(-1); },
       "noTarget: no target at index '-1' from 'emails'", 2},
      {"no child meets the criteria",
       [](DefaultNavigator& n) { n.Where([](const Property&) { return false; }); },
       "noTarget: no target meeting criteria from ''", 1},
      {"element found", [](DefaultNavigator& n) { n.Dot("emails").At(0).Dot("value"); }, "", 4},
      {"child meeting the criteria",
       [](DefaultNavigator& n) {
         n.Where([](const Property& p) { return p.Attribute()->Name() == "title"; });
       },
       "", 2},
  };
  for (const auto& c : cases) {
    // Each row needs its own navigator, since a recorded error would block the moves of the next
    // row.
    DefaultNavigator navigator = user.Navigator();
    c.moves(navigator);
    EXPECT_EQ(textOf(navigator.Error()), c.error) << c.row;
    EXPECT_EQ(navigator.Depth(), c.depth) << c.row;
  }
}

TEST(Navigator, ChangesAreDeliveredFromTheChangedPropertyUp) {
  PropertyPtr holder = recordedHolder();
  // Replace on the property changes the value but tells no subscriber; delivery is the navigator's
  // work.
  ASSERT_TRUE(child(holder, "tags")->Replace(RawValue::List{"a", "b"}));
  EXPECT_TRUE(deliveries().empty()) << "a change made on the property itself is not delivered";

  // Starting at the holder makes it the last property on the way up, so its recorder sees what the
  // properties below let through.
  DefaultNavigator navigator = Navigate(holder);
  navigator.Dot("tags").Replace(RawValue::List{"c"});
  EXPECT_TRUE(deliveries().empty()) << "replacing a list reports no event";
  // The event carries the value from before the change, here the list with "c", and is logged
  // although replacing that list was not.
  navigator.Delete();
  EXPECT_EQ(deliveries(), std::vector<std::string>{R"(unassigned tags ["c"])"});

  deliveries().clear();
  // The navigator still stands on the emptied list, so it steps back first. The text is compared
  // without regard to case, so "X" equals the stored "x": there is no event, and the stored
  // spelling stays as it was.
  navigator.Retract().Dot("title").Replace("x").Replace("X");
  EXPECT_EQ(deliveries(), std::vector<std::string>{"assigned title null"})
      << "the same value again delivers nothing";

  deliveries().clear();
  // A number does not fit a text attribute. The failure goes into the navigator's error, and the
  // old value and the log stay untouched.
  navigator.Replace(7);
  EXPECT_EQ(textOf(navigator.Error()), "invalidValue: value incompatible with 'title'");
  EXPECT_TRUE(deliveries().empty());
  EXPECT_EQ(navigator.Current()->Raw(), RawValue("x"));
}

TEST(Navigator, ASubscriberErrorStopsTheDeliveryAndIsRecorded) {
  core::Error refusal("test", 1, "refused", ERROR_LOCATION);
  // The lambda takes the error by copy because the factory keeps it after this test has returned.
  SubscriberFactory().Register("@TestRefusing", [refusal](Property&, const core::json::Object&) {
    struct Refusing : Subscriber {
      explicit Refusing(core::Error e) : error(std::move(e)) {}
      core::Error Notify(Property&, Events&) override { return error; }
      core::Error error;
    };
    return std::make_shared<Refusing>(refusal);
  });
  // Also registers the recorder, which the holder below names in its annotations.
  deliveries().clear();
  PropertyPtr holder = NewComplex(attributeFrom(R"({"id": "h", "type": "complex",
      "_annotations": {"@TestRecorder": {}},
      "subAttributes": [{"id": "t", "name": "t", "_path": "t",
                         "_annotations": {"@TestRefusing": {}}}]})"));
  DefaultNavigator navigator = Navigate(holder);
  // The refusing subscriber sits on "t" itself and is asked first. Its error ends the delivery
  // before the holder's recorder is reached.
  navigator.Dot("t").Replace("x");
  EXPECT_EQ(navigator.Error(), refusal);
  EXPECT_TRUE(deliveries().empty()) << "the properties above did not see it";
  // Subscribers run after the value is written, and a refusal does not roll it back. A caller that
  // needs the old value has to restore it.
  EXPECT_EQ(navigator.Current()->Raw(), RawValue("x")) << "the change itself stays";
}

// The four elements cover the possible starting states of "primary": a has true, b and d have
// nothing, c has false. Setting it on b has to leave b as the only element with a value there.
TEST(ExclusivePrimary, SettingOnePrimaryClearsTheOthers) {
  PropertyPtr holder = recordedHolder();
  // Filling the list directly delivers nothing, so the log is still empty when the navigator makes
  // its change.
  ASSERT_TRUE(child(holder, "emails")
                  ->Replace(RawValue::List{email("a", "", true), email("b"),
                                           RawValue::Table{{"value", "c"}, {"primary", false}},
                                           email("d")}));
  DefaultNavigator navigator = Navigate(holder);
  // Three moves below the holder: the list, its second element, that element's "primary".
  navigator.Dot("emails").At(1).Dot("primary").Replace(true);
  ASSERT_FALSE(navigator.HasError()) << navigator.Error();

  const PropertyPtr emails = child(holder, "emails");
  std::vector<std::string> primaries;
  for (std::int64_t i = 0; i < 4; ++i)
    primaries.push_back(show(child(child(emails, i), "primary")->Raw()));
  // The false of c is cleared just like the true of a, so code that reads the list must not expect
  // false for the elements that lost.
  EXPECT_EQ(primaries, (std::vector<std::string>{"null", "true", "null", "null"}))
      << "the others are unassigned, not false";
  // Each cleared primary is reported; the one that was never set adds nothing. The element's
  // summary, which had not seen the list's own fill, reports the element as assigned.
  EXPECT_EQ(deliveries(), std::vector<std::string>{
                              "assigned emails.primary null; assigned emails null; unassigned "
                              "emails.primary true; unassigned emails.primary false"});

  // Setting a primary false clears nothing.
  deliveries().clear();
  // Two steps back lead from "primary" through the element to the list, where At() can pick
  // another element.
  navigator.Retract().Retract().At(2).Dot("primary").Replace(false);
  EXPECT_EQ(deliveries(),
            std::vector<std::string>{"assigned emails.primary null; assigned emails null"});
  // The earlier choice survives, because only setting a primary to true clears the others.
  EXPECT_EQ(child(child(emails, 1), "primary")->Raw(), RawValue(true));
}

TEST(ExclusivePrimary, OnTheUserResource) {
  Resource user = userOf({{"emails", RawValue::List{email("a", "work", true), email("b", "home"),
                                                    email("c", "other")}}});
  DefaultNavigator navigator = user.Navigator();
  // No element but a had a primary, yet b shows one as null afterwards: clearing counts as a touch
  // even where there was no value.
  navigator.Dot("emails").At(2).Dot("primary").Replace(true);
  ASSERT_FALSE(navigator.HasError()) << navigator.Error();
  // Clearing touches each other primary, so each shows as null.
  EXPECT_EQ(show(child(user.RootProperty(), "emails")->Raw()),
            R"([{"primary":null,"type":"work","value":"a"},)"
            R"({"primary":null,"type":"home","value":"b"},)"
            R"({"primary":true,"type":"other","value":"c"}])");
}

// Both rows end with one element holding "x" and delete that value in the same way. They differ
// only in how the value got there, which decides whether the element's summary can report a change
// from assigned to unassigned. Only such a report makes the list drop the element.
TEST(AutoCompact, AnElementIsDroppedWhenItsLastValueGoesThroughANavigator) {
  struct Case {
    const char* row;
    bool filledThroughNavigator;
    std::size_t elementsAfterDelete;
  } cases[] = {
      // The element's summary saw it become assigned, so it reports losing its value.
      {"filled through a navigator", true, 0},
      // The element's summary never saw it assigned: the list keeps an unassigned element.
      {"filled by the list's own Add", false, 1},
  };
  for (const auto& c : cases) {
    PropertyPtr holder = recordedHolder();
    const PropertyPtr emails = child(holder, "emails");
    DefaultNavigator navigator = Navigate(holder);
    if (c.filledThroughNavigator) {
      // AppendElement returns the index of the new element, 0 in an empty list. The cast to a
      // reference throws if the property is not a list.
      ASSERT_EQ(dynamic_cast<ElementListCapable&>(*emails).AppendElement(), 0);
      navigator.Dot("emails").At(0).Dot("value").Replace("x");
    } else {
      ASSERT_TRUE(emails->Add(email("x")));
      // Only moves, so that the Delete below acts on the same property in both rows.
      navigator.Dot("emails").At(0).Dot("value");
    }
    ASSERT_FALSE(navigator.HasError()) << c.row << ": " << navigator.Error();
    // In the first row this one call empties the value, makes the element report its loss and
    // shortens the list, all while the navigator still stands on the removed value.
    navigator.Delete();
    EXPECT_FALSE(navigator.HasError()) << c.row << ": " << navigator.Error();
    EXPECT_EQ(emails->CountChildren(), c.elementsAfterDelete) << c.row;
    // Stepping back from a dropped element is safe.
    navigator.Retract().Retract().Retract();
    // The navigator stood at depth 4, on the value of an element of a list below the holder, so
    // three steps back reach the source.
    EXPECT_EQ(navigator.Depth(), 1u);
  }
}

TEST(SchemaSync, SchemasListsTheExtensionsInUse) {
  Resource user = userOf({{"schemas", RawValue::List{kUserUrn}}});
  const PropertyPtr schemas = child(user.RootProperty(), "schemas");
  // Starts a new navigator at the root each time, so the event passes the extension and then the
  // root on its way up.
  auto set = [&user](const char* name, const RawValue& value) {
    DefaultNavigator navigator = user.Navigator();
    navigator.Dot(kEnterpriseUrn).Dot(name).Replace(value);
    EXPECT_FALSE(navigator.HasError()) << navigator.Error();
  };
  // The order matters in the comparison: the extension's id is added behind the id already there.
  const std::string both = show(RawValue::List{kUserUrn, kEnterpriseUrn});

  set("employeeNumber", "42");
  // The first value turns the extension from unassigned to assigned, and that transition adds the
  // id. The second value causes no transition, and neither does clearing one of the two. Clearing
  // the last one turns the extension back and removes the id.
  EXPECT_EQ(show(schemas->Raw()), both);
  set("costCenter", "cc");
  EXPECT_EQ(show(schemas->Raw()), both) << "added once";
  set("employeeNumber", nullptr);
  EXPECT_EQ(show(schemas->Raw()), both) << "the extension still holds a value";
  set("costCenter", nullptr);
  EXPECT_EQ(show(schemas->Raw()), show(RawValue::List{kUserUrn})) << "no empty element is left";

  // A change that does not go through a navigator leaves "schemas" alone.
  ASSERT_TRUE(child(child(user.RootProperty(), kEnterpriseUrn), "costCenter")->Replace("x"));
  EXPECT_EQ(show(schemas->Raw()), show(RawValue::List{kUserUrn}));
}

TEST(SchemaSync, AComplexValueOfTheExtensionCounts) {
  // Here "schemas" starts without a value, so the extension's id becomes its only element.
  Resource user = NewResource(userType());
  DefaultNavigator navigator = user.Navigator();
  navigator.Dot(kEnterpriseUrn).Dot("manager").Replace(RawValue::Table{{"value", "m1"}});
  EXPECT_EQ(show(child(user.RootProperty(), "schemas")->Raw()),
            show(RawValue::List{kEnterpriseUrn}));
  // The navigator still stands on "manager", the only value in the extension. Deleting it removes
  // the last id, and an emptied "schemas" counts as unassigned.
  navigator.Delete();
  EXPECT_TRUE(child(user.RootProperty(), "schemas")->IsUnassigned());
}

TEST(Resource, Accessors) {
  Resource empty = NewResource(userType());
  EXPECT_EQ(empty.ResourceType(), userType());
  EXPECT_EQ(empty.MainSchemaId(), kUserUrn);
  EXPECT_EQ(empty.RootAttribute(), empty.RootProperty()->Attribute());
  // A new resource is neither assigned nor touched, and its hash is 0; the accessors ending in
  // OrEmpty answer with an empty text instead of failing.
  EXPECT_TRUE(empty.RootProperty()->IsUnassigned());
  EXPECT_FALSE(empty.RootProperty()->Dirty());
  EXPECT_EQ(empty.Hash(), 0u);
  EXPECT_EQ(empty.IdOrEmpty(), "");
  EXPECT_EQ(empty.MetaLocationOrEmpty(), "");
  EXPECT_EQ(empty.MetaVersionOrEmpty(), "");

  Resource user = userOf(
      {{"id", "u1"}, {"meta", RawValue::Table{{"location", "/Users/u1"}, {"version", "W/\"1\""}}}});
  EXPECT_EQ(user.IdOrEmpty(), "u1");
  EXPECT_EQ(user.MetaLocationOrEmpty(), "/Users/u1");
  EXPECT_EQ(user.MetaVersionOrEmpty(), "W/\"1\"");
  // The resource has no hash of its own: it gives that of its root property, so it changes with
  // the values.
  EXPECT_EQ(user.Hash(), user.RootProperty()->Hash());
  EXPECT_NE(user.Hash(), 0u);
}

TEST(Resource, CloneCopiesValuesAndSharesTheSubscribers) {
  Resource user = userOf({{"userName", "alice"}});
  Resource copy = user.Clone();
  EXPECT_EQ(copy.ResourceType(), user.ResourceType());
  // Equal values give equal hashes, which makes the later inequality a sign that only the copy was
  // changed.
  EXPECT_EQ(copy.Hash(), user.Hash());
  copy.Navigator().Dot("userName").Replace("bob");
  EXPECT_EQ(child(user.RootProperty(), "userName")->Raw(), RawValue("alice"));
  EXPECT_NE(copy.Hash(), user.Hash());

  // The extension's summary is one object for both: once it saw the extension assigned
  // through the original, assigning it in the copy is no transition, and the copy's
  // "schemas" is not touched.
  user.Navigator().Dot(kEnterpriseUrn).Dot("costCenter").Replace("cc");
  // The order of these two changes matters. The original comes first and moves the shared summary
  // to assigned; the copy's change then finds it there already.
  copy.Navigator().Dot(kEnterpriseUrn).Dot("costCenter").Replace("dd");
  EXPECT_EQ(show(child(user.RootProperty(), "schemas")->Raw()),
            show(RawValue::List{kEnterpriseUrn}));
  EXPECT_TRUE(child(copy.RootProperty(), "schemas")->IsUnassigned());
}

// Logs what a walk shows it; ShouldVisit is false for the names in `skip`, Visit fails at
// `failAt`.
struct LoggingVisitor : Visitor {
  void BeginChildren(const Property& p) override { log.push_back("begin " + name(p)); }
  void EndChildren(const Property& p) override { log.push_back("end " + name(p)); }
  // Only touched properties pass; otherwise the log would list each attribute of the user type,
  // set or not.
  bool ShouldVisit(const Property& p) override {
    return p.Dirty() && std::find(skip.begin(), skip.end(), name(p)) == skip.end();
  }
  core::Error Visit(const Property& p) override {
    // Logged before the failure check, so the property at which the walk stops is the last entry.
    log.push_back("visit " + name(p));
    // An empty failAt never matches, because name() returns "root" for the one empty path.
    if (name(p) == failAt)
      return core::Error("test", 1, "stop", ERROR_LOCATION);
    return core::Success();
  }
  static std::string name(const Property& p) {
    // List elements have the same path as their list, so "emails" in the log may mean either of
    // them.
    return p.Attribute()->Path().empty() ? "root" : p.Attribute()->Path();
  }
  std::vector<std::string> skip;
  std::string failAt;
  std::vector<std::string> log;
};

// The root is opened and closed but gets no visit of its own. For the list, the log shows a visit
// and a begin for "emails", then for each element a visit, a begin, its value and an end, and last
// the end of the list. Skipping a property also skips everything below it.
TEST(Resource, VisitWalksTheTouchedTreeInOrder) {
  Resource user = userOf({{"userName", "alice"},
                          {"name", RawValue::Table{{"givenName", "A"}}},
                          {"emails", RawValue::List{email("a"), email("b")}}});
  struct Case {
    const char* row;
    std::vector<std::string> skip;
    std::string failAt;
    std::vector<std::string> log;
  } cases[] = {
      {"everything",
       {},
       "",
       {"begin root", "visit userName", "visit name", "begin name", "visit name.givenName",
        "end name", "visit emails", "begin emails", "visit emails", "begin emails",
        "visit emails.value", "end emails", "visit emails", "begin emails", "visit emails.value",
        "end emails", "end emails", "end root"}},
      {"a list skipped with its elements",
       {"emails"},
       "",
       {"begin root", "visit userName", "visit name", "begin name", "visit name.givenName",
        "end name", "end root"}},
      {"an error ends the walk",
       {},
       "name.givenName",
       {"begin root", "visit userName", "visit name", "begin name", "visit name.givenName"}},
  };
  for (const auto& c : cases) {
    // A new visitor for each row, as the log and the settings live in it.
    LoggingVisitor visitor;
    visitor.skip = c.skip;
    visitor.failAt = c.failAt;
    core::Error error = user.Visit(visitor);
    // After an error the log ends at the failing visit: properties already opened get no closing
    // call, so a visitor must not count on begin and end being paired when a walk fails.
    EXPECT_EQ(error.isError(), !c.failAt.empty()) << c.row;
    EXPECT_EQ(visitor.log, c.log) << c.row;
  }
}

}  // namespace
}  // namespace scim::prop
