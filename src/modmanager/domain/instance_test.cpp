#include "modmanager/domain/instance.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"

namespace qb::modmanager::domain {
namespace {

InstanceContext mutable_context() {
  return InstanceContext{.InstanceID = "018f3a4e-7b1c-7d2e-9f00-000000000001",
                         .HostID = "018f3a4e-7b1c-7d2e-9f00-000000000002",
                         .GameID = "palworld",
                         .RuntimeVariant = "steam",
                         .OS = "windows",
                         .Arch = "amd64",
                         .BuildIdentity = "build 1234",
                         .InstanceRevision = NewDecimal(0).value(),
                         .ConfigRevision = NewDecimal(0).value(),
                         .ModGeneration = NewDecimal(0).value(),
                         .OwnerMode = "NEW",
                         .ProcessState = "STOPPED",
                         .Permissions = {.View = true, .Manage = true}};
}

TEST(InstanceContextTest, Validate) {
  EXPECT_FALSE(mutable_context().Validate());
  InstanceContext c = mutable_context();
  c.Permissions = {.View = false, .Manage = true};
  EXPECT_TRUE(Is(c.Validate(), ErrInvalidValue));
  // An invalid context is invalid input to the guards, not an unknown instance.
  EXPECT_TRUE(Is(c.RequireView(), ErrInvalidValue));
  EXPECT_FALSE(HasCode(c.RequireMutation(), CodeNotFound));
  for (auto change : std::vector<void (*)(InstanceContext&)>{
           [](InstanceContext& x) { x.OS = "Windows"; },
           [](InstanceContext& x) { x.GameID = "pal/world"; },
           [](InstanceContext& x) { x.GameID = "pal world"; },
           [](InstanceContext& x) { x.BuildIdentity = ""; },
           [](InstanceContext& x) { x.ConfigRevision = Decimal(); },
           [](InstanceContext& x) { x.OwnerMode = "new"; },
           [](InstanceContext& x) { x.ProcessState = "PAUSED"; },
           [](InstanceContext& x) { x.HostID = "018f3a4e-7b1c-4d2e-9f00-000000000002"; },
       }) {
    InstanceContext bad = mutable_context();
    change(bad);
    EXPECT_TRUE(Is(bad.Validate(), ErrInvalidValue));
  }
  EXPECT_TRUE(Is(Mode("managed_install").Validate(), ErrInvalidValue));
  EXPECT_FALSE(Mode("MANAGED_INSTALL").Validate());
}

TEST(InstanceContextTest, GuardsAnswerInOrder) {
  struct Case {
    const char* name;
    void (*change)(InstanceContext&);
    const char* view;      // null: passes
    const char* mutation;  // null: passes
  };
  for (const Case& c : {
           Case{"all rights", [](InstanceContext&) {}, nullptr, nullptr},
           Case{"view only", [](InstanceContext& x) { x.Permissions.Manage = false; }, nullptr, "MOD_NOT_FOUND"},
           Case{"no rights", [](InstanceContext& x) { x.Permissions = {}; }, "MOD_NOT_FOUND", "MOD_NOT_FOUND"},
           Case{"legacy", [](InstanceContext& x) { x.OwnerMode = "LEGACY"; }, nullptr, "MOD_OWNERSHIP_CONFLICT"},
           Case{"no owner", [](InstanceContext& x) { x.OwnerMode = "NONE"; }, nullptr, "MOD_OWNERSHIP_CONFLICT"},
           Case{"legacy and running",
                [](InstanceContext& x) {
                  x.OwnerMode = "LEGACY";
                  x.ProcessState = "RUNNING";
                },
                nullptr, "MOD_OWNERSHIP_CONFLICT"},
           Case{"running", [](InstanceContext& x) { x.ProcessState = "RUNNING"; }, nullptr, "MOD_INSTANCE_NOT_STOPPED"},
           Case{"unknown", [](InstanceContext& x) { x.ProcessState = "UNKNOWN"; }, nullptr, "MOD_INSTANCE_NOT_STOPPED"},
           Case{"no build", [](InstanceContext& x) { x.BuildIdentity.reset(); }, nullptr,
                "MOD_CAPABILITY_UNAVAILABLE"},
       }) {
    InstanceContext ctx = mutable_context();
    c.change(ctx);
    Error view = ctx.RequireView();
    Error mutation = ctx.RequireMutation();
    EXPECT_EQ(CodeOf(view).Text(), c.view ? c.view : "") << c.name;
    EXPECT_EQ(!view, c.view == nullptr) << c.name;
    EXPECT_EQ(CodeOf(mutation).Text(), c.mutation ? c.mutation : "") << c.name;
    EXPECT_EQ(!mutation, c.mutation == nullptr) << c.name;
  }
}

TEST(InstanceContextTest, JSONForm) {
  InstanceContext c = mutable_context();
  c.BuildIdentity.reset();
  const std::string text = json::Marshal(c).value();
  EXPECT_EQ(text,
            "{\"instance_id\":\"018f3a4e-7b1c-7d2e-9f00-000000000001\",\"host_id\":\"018f3a4e-7b1c-7d2e-9f00-"
            "000000000002\",\"game_id\":\"palworld\",\"runtime_variant\":\"steam\",\"os\":\"windows\",\"arch\":"
            "\"amd64\",\"build_identity\":null,\"instance_revision\":\"0\",\"config_revision\":\"0\",\"mod_"
            "generation\":\"0\",\"owner_mode\":\"NEW\",\"process_state\":\"STOPPED\",\"permissions\":{\"view\":"
            "true,\"manage\":true}}");
  InstanceContext back;
  ASSERT_FALSE(DecodeJSON(text, &back));
  EXPECT_EQ(back, c);
}

}  // namespace
}  // namespace qb::modmanager::domain
