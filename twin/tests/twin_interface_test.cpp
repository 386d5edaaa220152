// The library as the runtime sees it: exports, build texts, defaults,
// lifecycle, and isolation between private copies.
#include "twin_harness.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace twin_test;

namespace {

TEST(Exports, OptionalItemsBelongToTheFullVariantOnly) {
    Library lib;
    for (const char *name : {"get_sim_time_step_s", "Filter", "MOTOR_MODEL", "SUBMODULE_COMMITS"}) {
        EXPECT_EQ(lib.symbol(name) != nullptr, static_cast<bool>(TWIN_FULL)) << name;
    }
    // Internal storage and functions stay hidden.
    for (const char *name :
         {"DT_inp", "DT_pid", "DT_info", "control", "integrate_plant", "home_position"}) {
        EXPECT_EQ(lib.symbol(name), nullptr) << name;
    }
}

#if TWIN_FULL
TEST(Exports, BuildTextsAndTimeStep) {
    Library lib;
    auto time_step = reinterpret_cast<double (*)()>(lib.symbol("get_sim_time_step_s"));
    EXPECT_EQ(time_step(), 5e-05);

    // Read the way the runtime does: a 1024-byte window on the symbol.
    for (const char *name : {"MOTOR_MODEL", "SUBMODULE_COMMITS"}) {
        const char *text = static_cast<const char *>(lib.symbol(name));
        const size_t length = strnlen(text, 1024);
        ASSERT_LT(length, 1024u) << name;
        ASSERT_GT(length, 0u) << name;
        for (size_t i = 0; i < length; ++i) {
            EXPECT_TRUE(text[i] >= 0x20 && text[i] < 0x7f) << name << " byte " << i;
        }
        EXPECT_EQ(text[1023], '\0') << name;
    }
    EXPECT_STREQ(static_cast<const char *>(lib.symbol("MOTOR_MODEL")), TWIN_TEST_MODEL);
    const std::string commits = static_cast<const char *>(lib.symbol("SUBMODULE_COMMITS"));
    EXPECT_NE(commits.find(TWIN_VERSION), std::string::npos) << commits;
    EXPECT_NE(commits.find(TWIN_TEST_TARGET), std::string::npos) << commits;

    const Filter_type *filter = static_cast<const Filter_type *>(lib.symbol("Filter"));
    EXPECT_EQ(filter->spd_cutoff, TWIN_DEFAULT_SPD_CUTOFF_HZ);
    EXPECT_EQ(filter->current_cutoff, TWIN_DEFAULT_CURRENT_CUTOFF_HZ);
}
#endif

// Right after loading, before any initialisation, the structures hold a
// motor at rest with its default gains and limits.
TEST(Lifecycle, DefaultsAreReadableRightAfterLoading) {
    Library lib;
    EXPECT_EQ(lib.pid->pos_Kp, TWIN_DEFAULT_POS_KP);
    EXPECT_EQ(lib.pid->spd_Kp, TWIN_DEFAULT_SPD_KP);
    EXPECT_EQ(lib.pid->id_Ki, TWIN_DEFAULT_ID_KI);
    EXPECT_EQ(lib.imp->K_stiff, TWIN_DEFAULT_K_STIFF);
    EXPECT_EQ(lib.lim->lim_T, TWIN_DEFAULT_LIM_T);
    EXPECT_EQ(lib.lim->prof_spd_min, -TWIN_DEFAULT_PROF_SPD);
    EXPECT_EQ(lib.info->temp_winding, TWIN_T_AMBIENT_C);
    EXPECT_EQ(lib.motor->m_pwr_dc, TWIN_P_LOGIC);
    EXPECT_FALSE(lib.inp->Enable);
#if TWIN_FULL
    EXPECT_EQ(lib.pid->FF_gain, TWIN_DEFAULT_FF_GAIN);
#endif
}

// Gains and limits written before initialisation survive it; the state and
// outputs of a previous run do not. Terminating keeps the last outputs, and
// a terminated record can be initialised again.
TEST(Lifecycle, InitialiseKeepsSettingsAndRestartsTheRun) {
    Twin twin;
    twin.pid().spd_Kp = 5.0;
    twin.lim().lim_T = 12.0;
    twin.imp().K_damp = 0.7;
    twin.start(TWIN_MODE_SPEED);
    EXPECT_EQ(twin.pid().spd_Kp, 5.0);
    EXPECT_EQ(twin.lim().lim_T, 12.0);
    EXPECT_EQ(twin.imp().K_damp, 0.7);

    twin.inp().Reference = 10.0;
    twin.run(0.5);
    twin.lib.terminate(&twin.record);
    EXPECT_GT(twin.meas().pos, 3.0);

    twin.lib.initialize(&twin.record);
    EXPECT_EQ(twin.meas().pos, 0.0);
    EXPECT_EQ(twin.info().spd_fb, 0.0);
    EXPECT_EQ(twin.dw.theta_m, 0.0);
    EXPECT_EQ(twin.zc.ResetPos_Trig_ZCE, TWIN_ZC_UNINITIALIZED);
    EXPECT_EQ(twin.pid().spd_Kp, 5.0);
}

// The model needs nothing but zero-filled blocks: stepping a record that was
// never initialised starts from rest; a record without blocks is ignored.
TEST(Lifecycle, ZeroFilledBlocksAreARestState) {
    Twin twin;
    twin.inp().Enable = true;
    twin.inp().ControlType = TWIN_MODE_POSITION;
    twin.run(0.2);
    EXPECT_EQ(first_non_finite(twin.info()), nullptr);
    EXPECT_NEAR(twin.meas().pos, 0.0, 1e-6);
    EXPECT_NEAR(twin.info().temp_winding, TWIN_T_AMBIENT_C, 1e-3);

    RT_MODEL_DT_T empty{nullptr, nullptr, nullptr, nullptr};
    twin.lib.initialize(&empty);
    twin.lib.step(&empty);
    twin.lib.terminate(&empty);
    twin.lib.step(nullptr);
}

// A scenario of steps with changing inputs; returns the output position after
// every step.
std::vector<double> scenario(Twin &twin) {
    std::vector<double> out;
    twin.start(TWIN_MODE_POSITION);
    twin.inp().Reference = 1.5;
    twin.inp().Load = 3.0;
    twin.run(0.2, [&] { out.push_back(twin.meas().pos); });
    twin.inp().ControlType = TWIN_MODE_SPEED;
    twin.inp().Reference = -5.0;
    twin.run(0.2, [&] { out.push_back(twin.meas().pos); });
    return out;
}

// Two private copies share nothing: interleaving a second copy's steps and
// settings leaves the first copy's run bit for bit as it is on its own, and
// a run repeats exactly after re-initialisation.
TEST(Isolation, PrivateCopiesShareNoState) {
    Twin alone;
    const std::vector<double> reference = scenario(alone);
    EXPECT_EQ(scenario(alone), reference);

    Twin first;
    Twin second;
    ASSERT_NE(first.lib.pid, second.lib.pid);
    second.pid().spd_Kp = 1.0;
    second.lim().lim_T = 3.0;
    second.start(TWIN_MODE_TORQUE);
    second.inp().Reference = -3.0;

    std::vector<double> interleaved;
    first.start(TWIN_MODE_POSITION);
    first.inp().Reference = 1.5;
    first.inp().Load = 3.0;
    first.run(0.2, [&] {
        interleaved.push_back(first.meas().pos);
        second.step();
    });
    first.inp().ControlType = TWIN_MODE_SPEED;
    first.inp().Reference = -5.0;
    first.run(0.2, [&] {
        interleaved.push_back(first.meas().pos);
        second.step();
    });
    EXPECT_EQ(interleaved, reference);
    EXPECT_EQ(first.pid().spd_Kp, TWIN_DEFAULT_SPD_KP);
    EXPECT_LT(second.meas().pos, -1.0);
}

}  // namespace
