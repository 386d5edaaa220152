// Limits, protections, homing, enable, filters, and long or abusive runs.
#include "twin_harness.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace twin_test;

namespace {

// Not-a-number and infinity, written into gains, limits, references and state to abuse the model.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The current magnitude from the d and q currents, used to track the peak current.
double current_magnitude(Twin &twin) {
    return std::hypot(twin.motor().m_id, twin.motor().m_iq);
}

// The over-current trip opens the gates above 1.5 x the current limit; within
// one step the current can rise by at most VMAX * TS / L beyond that.
constexpr double kTripCurrentBound = 1.5 * TWIN_I_MAX + TWIN_VMAX * TWIN_TS / TWIN_LS_H;

// ---- Long runs -------------------------------------------------------------

// A reference/load programme per control type, switched every 0.25 s.
struct Programme {
    // The label used as the test name.
    const char *name;
    int mode;
    // Cycled one per 0.25 s segment.
    std::vector<double> references;
    // Changed every third segment, so each load is held for 0.75 s.
    std::vector<double> loads;
};

class LongRun : public ::testing::TestWithParam<Programme> {};

TEST_P(LongRun, StaysFiniteAndBounded) {
    // The programme is copied out of the parameter.
    const Programme p = GetParam();
    Twin twin;
    twin.start(p.mode);
    // 0.25 s per segment, so the 10 s run has 40 segments.
    const int segment = steps_for(0.25);
    const int total = steps_for(10.0);
    double peak_current = 0.0;
    double peak_speed = 0.0;
    for (int i = 0; i < total; ++i) {
        if (i % segment == 0) {
            // The segment index. At k = 7 the reference is references[7 % 6 = 1] and the load is
            // loads[(7 / 3 = 2) % 7 = 2], which is −15 for the held loads.
            const size_t k = i / segment;
            twin.inp().Reference = p.references[k % p.references.size()];
            // Reference and load change only on the first step of each segment.
            twin.inp().Load = p.loads[(k / 3) % p.loads.size()];
        }
        twin.step();
        peak_current = std::max(peak_current, current_magnitude(twin));
        // The output speed in rad/s.
        peak_speed = std::max(peak_speed, std::fabs(twin.motor().m_spd2));
        // Every output and DWork field is checked on every hundredth step, which catches NaN or
        // infinity while keeping the run fast.
        if (i % 100 == 0) {
            ASSERT_EQ(first_non_finite(twin.info()), nullptr) << "step " << i;
            ASSERT_EQ(first_non_finite(twin.meas()), nullptr) << "step " << i;
            ASSERT_EQ(first_non_finite(twin.motor()), nullptr) << "step " << i;
            ASSERT_EQ(first_non_finite(twin.dw), nullptr) << "step " << i;
        }
    }
    // Loads the actuator cannot brake at speed (no field weakening) can push
    // the current to the over-current trip; it never goes beyond.
    EXPECT_LT(peak_current, kTripCurrentBound);
    // Twice the catalogue top speed, converted to rad/s.
    EXPECT_LT(peak_speed, 2.0 * TWIN_MAX_SPEED_RPM * TWIN_TWO_PI / 60.0);
    // Even the hardest programmes must not heat the winding to the critical temperature within 10
    // s.
    EXPECT_LT(twin.info().temp_winding, TWIN_T_CRITICAL_C);
}

// Loads up to what each mode can hold; without torque control (every code but
// 3 and 5 to 8) a load simply back-drives the output, so those run with small
// alternating loads.
const std::vector<double> kHeldLoads{0.0, 8.0, -15.0, 20.0, -25.0, 3.0, 0.0};
// Small loads, kept small because in the modes that use them a load simply back-drives the output.
const std::vector<double> kSmallLoads{0.0, 1.0, -1.5, 0.5};

// Besides the named modes, codes 0, 1, 2, 4, 42 and −1 are run, so that other control-type values
// also stay finite and bounded; the position programme includes a 700 rad target.
INSTANTIATE_TEST_SUITE_P(
    Modes, LongRun,
    ::testing::Values(
        Programme{"torque", TWIN_MODE_TORQUE, {0.0, 10.0, -34.0, 34.0, 5.0, -3.0}, kHeldLoads},
        Programme{"speed", TWIN_MODE_SPEED, {0.0, 15.0, -25.0, 27.0, 5.0, -40.0}, kHeldLoads},
        Programme{"position", TWIN_MODE_POSITION, {0.0, 3.0, -10.0, 1.0, 0.5, 700.0}, kHeldLoads},
        Programme{"impedance", TWIN_MODE_IMPEDANCE, {0.0, 0.5, -1.0, 2.0, 0.1}, kHeldLoads},
        Programme{
            "open_loop", TWIN_MODE_OPEN_LOOP, {0.0, 12.0, -20.0, 26.0, 5.0, 100.0}, kSmallLoads},
        Programme{"calibration", 1, {0.0, 10.0, -10.0}, kSmallLoads},
        Programme{"code_0", 0, {0.0, 10.0}, kSmallLoads},
        Programme{"code_2", 2, {5.0}, kSmallLoads}, Programme{"code_4", 4, {-5.0}, kSmallLoads},
        Programme{"code_42", 42, {1.0}, kSmallLoads}, Programme{"code_m1", -1, {1.0}, kSmallLoads}),
    [](const ::testing::TestParamInfo<Programme> &info) { return info.param.name; });

// ---- Abusive settings ------------------------------------------------------

struct Abuse {
    // The test name.
    const char *name;
    // Runs after start(), because initialisation resets the DWork state and a corruption applied
    // before it would be lost.
    std::function<void(Twin &)> apply;
};

class AbusiveSettings : public ::testing::TestWithParam<Abuse> {};

// Gains, limits and inputs that make no sense (the runtime writes them
// unchanged) never turn into NaN, runaway currents or heat.
TEST_P(AbusiveSettings, NeverProduceNaNOrRunaway) {
    // Each mode runs twice over ten segments.
    const std::vector<int> modes{TWIN_MODE_POSITION, TWIN_MODE_SPEED, TWIN_MODE_TORQUE,
                                 TWIN_MODE_IMPEDANCE, TWIN_MODE_OPEN_LOOP};
    // With five modes and five references the indices move together: position always gets 1.0,
    // speed −5, torque 20, impedance NaN and open loop 3.
    const std::vector<double> references{1.0, -5.0, 20.0, kNaN, 3.0};
    Twin twin;
    // Starts normally, so the abuse hits a model already running.
    twin.start(TWIN_MODE_POSITION);
    GetParam().apply(twin);
    double peak_current = 0.0;
    // Ten segments of 0.4 s each.
    for (size_t k = 0; k < 2 * modes.size(); ++k) {
        twin.inp().ControlType = modes[k % modes.size()];
        twin.inp().Reference = references[k % references.size()];
        // A load of 10 in segments 0, 3, 6 and 9, and −4 in all the others.
        twin.inp().Load = (k % 3 == 0) ? 10.0 : -4.0;
        for (int i = 0; i < steps_for(0.4); ++i) {
            twin.step();
            peak_current = std::max(peak_current, current_magnitude(twin));
        }
        // Outputs are checked at the end of each segment, not on every step.
        ASSERT_EQ(first_non_finite(twin.info()), nullptr) << "segment " << k;
        ASSERT_EQ(first_non_finite(twin.meas()), nullptr) << "segment " << k;
        ASSERT_EQ(first_non_finite(twin.motor()), nullptr) << "segment " << k;
    }
    // Even with abusive settings the current stays within one step's rise of the over-current
    // trip.
    EXPECT_LT(peak_current, kTripCurrentBound);
    // 15 K above the critical temperature is tolerated after abuse.
    EXPECT_LT(twin.info().temp_winding, TWIN_T_CRITICAL_C + 15.0);
    // The output speed, in rad/s.
    EXPECT_LT(std::fabs(twin.motor().m_spd2), 100.0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AbusiveSettings,
    ::testing::Values(Abuse{"nan_gains",
                            [](Twin &t) {
                                // Every PID gain is first zeroed, then the main gains are set to
                                // NaN.
                                t.pid() = PID_type{};
                                // Chained assignment sets all three to NaN.
                                t.pid().pos_Kp = t.pid().spd_Kp = t.pid().spd_Ki = kNaN;
                                t.pid().id_Kp = t.pid().id_Ki = kNaN;
                                t.imp().K_stiff = t.imp().K_damp = t.imp().T_FF = kNaN;
                            }},
                      Abuse{"negative_gains",
                            [](Twin &t) {
                                t.pid().pos_Kp = -30.0;
                                t.pid().spd_Kp = -8.0;
                                t.pid().spd_Ki = -150.0;
                                t.pid().id_Kp = -0.4;
                                // Negative stiffness pushes the output away from its reference.
                                t.imp().K_stiff = -50.0;
                            }},
                      Abuse{"huge_gains",
                            [](Twin &t) {
                                // Gains several orders of magnitude above the defaults.
                                t.pid().id_Kp = 1e3;
                                t.pid().id_Ki = 1e7;
                                t.pid().spd_Kp = 1e4;
                                t.pid().pos_Kp = 1e5;
                                t.imp().K_stiff = 1e6;
                            }},
                      Abuse{"zero_limits", [](Twin &t) { t.lim() = Limits_type{}; }},
                      Abuse{"nan_and_inverted_limits",
                            [](Twin &t) {
                                // NaN disables the torque limit, and a position maximum below its
                                // minimum inverts the position range.
                                t.lim().lim_T = kNaN;
                                t.lim().lim_pos_max = -1.0;
                                t.lim().lim_pos_min = 1.0;
                                t.lim().lim_spd_max = kNaN;
                                // An infinite minimum profile speed.
                                t.lim().prof_spd_min = kInf;
                            }},
                      Abuse{"infinite_inputs",
                            [](Twin &t) {
                                // The loop overwrites Reference and Load before the first step, so
                                // of these three only T_FF stays infinite for the whole run.
                                t.inp().Reference = kInf;
                                t.inp().Load = -kInf;
                                t.imp().T_FF = kInf;
                            }},
                      Abuse{"corrupted_state", [](Twin &t) { t.dw.omega_m = t.dw.i_q = kNaN; }}
#if TWIN_FULL
                      ,
                      Abuse{"odd_filters_and_feed_forward",
                            [](Twin &t) {
                                // The filter structure is exported only in the full variant.
                                Filter_type *filter =
                                    static_cast<Filter_type *>(t.lib.symbol("Filter"));
                                // A NaN speed cut-off and a negative current cut-off.
                                filter->spd_cutoff = kNaN;
                                filter->current_cutoff = -5.0;
                                // A huge feed-forward gain.
                                t.pid().FF_gain = 1e9;
                                t.pid().pos_Ki = kNaN;
                                t.pid().pos_Kd = -1e3;
                                // A huge feed-forward torque and a NaN impedance speed reference.
                                t.inp().ref_ff_torque = 1e12;
                                t.inp().ref_impedance_spd = kNaN;
                                // A huge impedance inertia and a huge acceleration reference.
                                t.imp().J_imp = 1e9;
                                t.inp().ref_impedance_acel = 1e9;
                            }}
#endif
                      ),
    [](const ::testing::TestParamInfo<Abuse> &info) { return info.param.name; });

// ---- Limit flags -----------------------------------------------------------

struct FlagCase {
    // The test name.
    const char *name;
    int mode;
    double reference;
    double load;
    // Runs after start() and before the reference and load are set; it may step the twin itself.
    std::function<void(Twin &)> setup;
    // A pointer to member that picks the debug flag this case watches.
    bool Debug_type::*flag;
    // May be null when the case checks only the flag.
    std::function<void(Twin &)> check;  // the limit's effect on the motion
};

class LimitFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(LimitFlags, FlagIsSetAndTheLimitHolds) {
    const FlagCase c = GetParam();
    Twin twin;
    // Setup runs after start(), so the settings it writes meet a model that is already running.
    twin.start(c.mode);
    if (c.setup) {
        c.setup(twin);
    }
    // Overwrites whatever reference and load the setup left behind.
    twin.inp().Reference = c.reference;
    twin.inp().Load = c.load;
    bool seen = false;
    // Latches as soon as the flag appears on any step; the flag may clear again later.
    twin.run(0.5, [&] { seen = seen || twin.debug().*c.flag; });
    EXPECT_TRUE(seen);
    // The effect of the limit is checked at the end of the 0.5 s run.
    if (c.check) {
        c.check(twin);
    }
}

// For example, a 1 rad position step with lim_pos_max set to 0.4 must stop at 0.4.
INSTANTIATE_TEST_SUITE_P(
    Limits, LimitFlags,
    ::testing::Values(
        FlagCase{"position_reference_max", TWIN_MODE_POSITION, 1.0, 0.0,
                 [](Twin &t) { t.lim().lim_pos_max = 0.4; }, &Debug_type::pos_ref_max,
                 [](Twin &t) { EXPECT_NEAR(t.info().pos_fb, 0.4, 1e-3); }},
        FlagCase{"position_reference_min", TWIN_MODE_IMPEDANCE, -1.0, 0.0,
                 [](Twin &t) { t.lim().prof_pos_min = -0.3; }, &Debug_type::pos_ref_min,
                 [](Twin &t) { EXPECT_NEAR(t.info().pos_ref, -0.3, 1e-12); }},
        FlagCase{"speed_reference_max", TWIN_MODE_SPEED, 40.0, 0.0, nullptr,
                 &Debug_type::spd_ref_max,
                 [](Twin &t) { EXPECT_NEAR(t.info().spd_fb, TWIN_DEFAULT_PROF_SPD, 0.05); }},
        FlagCase{"speed_reference_min", TWIN_MODE_SPEED, -12.0, 0.0,
                 [](Twin &t) { t.lim().lim_spd_min = -6.0; }, &Debug_type::spd_ref_min,
                 [](Twin &t) { EXPECT_NEAR(t.info().spd_fb, -6.0, 0.05); }},
        FlagCase{"torque_reference", TWIN_MODE_TORQUE, 50.0, TWIN_DEFAULT_LIM_T, nullptr,
                 &Debug_type::T_ref_max,
                 [](Twin &t) {
                     // A reference of 50 is clipped to the default torque limit, and the equal
                     // load keeps the output still.
                     EXPECT_NEAR(t.info().T_fb, TWIN_DEFAULT_LIM_T, 0.01 * TWIN_DEFAULT_LIM_T);
                 }},
        FlagCase{
            "current_limit", TWIN_MODE_TORQUE, 60.0, TWIN_I_MAX *TWIN_KT_OUT,
            [](Twin &t) { t.lim().lim_T = kNaN; }, &Debug_type::i_max,
            [](Twin &t) { EXPECT_NEAR(std::fabs(t.motor().m_iq), TWIN_I_MAX, 0.01 * TWIN_I_MAX); }},
        FlagCase{"open_loop_current", TWIN_MODE_OPEN_LOOP, 20.0, 60.0, nullptr, &Debug_type::i_max,
                 [](Twin &t) {
                     // Open-loop control must also keep the current within 5 % of the limit.
                     EXPECT_LT(std::hypot(t.motor().m_id, t.motor().m_iq), 1.05 * TWIN_I_MAX);
                 }},
        FlagCase{"position_feedback_max", TWIN_MODE_SPEED, 5.0, 0.0,
                 [](Twin &t) { t.lim().lim_pos_max = -0.1; }, &Debug_type::pos_fb_max,
                 [](Twin &t) { EXPECT_NEAR(t.info().spd_fb, 0.0, 0.05); }},
        FlagCase{"position_feedback_min", TWIN_MODE_TORQUE, -5.0, 0.0,
                 [](Twin &t) { t.lim().lim_pos_min = -0.2; }, &Debug_type::pos_fb_min, nullptr},
        // Torque mode holds the speed limit by cutting the torque back; an
        // aiding load pushes past it by load / TWIN_SPEED_LIMIT_GAIN at most.
        FlagCase{
            "speed_feedback", TWIN_MODE_TORQUE, 10.0, -8.0,
            [](Twin &t) { t.lim().lim_spd_max = 5.0; }, &Debug_type::spd_fb_max,
            [](Twin &t) { EXPECT_NEAR(t.info().spd_fb, 5.0 + 8.0 / TWIN_SPEED_LIMIT_GAIN, 0.2); }},
        FlagCase{"torque_feedback", TWIN_MODE_TORQUE, 20.0, 5.0,
                 [](Twin &t) {
                     // Builds a 20 N·m feedback against a load of 20 over 0.05 s, then lowers the
                     // torque limit to 5, so the feedback is above the new limit when the test
                     // starts.
                     t.inp().Reference = 20.0;
                     t.inp().Load = 20.0;
                     t.run(0.05);
                     t.lim().lim_T = 5.0;
                 },
                 &Debug_type::T_fb_max, [](Twin &t) { EXPECT_NEAR(t.info().T_fb, 5.0, 0.05); }}),
    [](const ::testing::TestParamInfo<FlagCase> &info) { return info.param.name; });

// With default limits, a 2 rad position move for 1 s must raise no flag.
TEST(LimitFlags, ClearWhenNoLimitIsHit) {
    Twin twin;
    twin.start(TWIN_MODE_POSITION);
    twin.inp().Reference = 2.0;
    bool any = false;
    // Latches any flag seen on any step.
    twin.run(1.0, [&] { any = any || any_flag(twin.debug()); });
    EXPECT_FALSE(any);
}

// ---- Thermal derating ------------------------------------------------------

struct Heat {
    // The winding temperature, in °C.
    double winding_c;
    // The expected |iq| cap.
    double current_limit;
    // Whether the inverter gates stay on.
    bool gates_on;
};

class ThermalDerating : public ::testing::TestWithParam<Heat> {};

TEST_P(ThermalDerating, HotWindingLimitsTheCurrent) {
    const Heat c = GetParam();
    Twin twin;
    // As in the current_limit flag case, NaN disables the torque limit, so the current cap seen
    // here comes from the current limit and its thermal derating.
    twin.lim().lim_T = kNaN;
    twin.start(TWIN_MODE_TORQUE);
    // Sets the winding temperature through the DWork rise above ambient: a 110 °C case writes 110
    // − TWIN_T_AMBIENT_C.
    twin.dw.dT_wind = c.winding_c - TWIN_T_AMBIENT_C;
    // Asks for more torque than any current cap allows, so the cap is what shows.
    twin.inp().Reference = 60.0;
    twin.run(0.01);
    // Full current at 25 °C, half at 110 °C, zero from 125 °C, each within 2 % of the current
    // limit.
    EXPECT_NEAR(std::fabs(twin.motor().m_iq), c.current_limit, 0.02 * TWIN_I_MAX);
    // At 125 °C the current is already zero but the gates stay on; only 135 °C switches them off.
    EXPECT_EQ(twin.info().enable, c.gates_on ? 1.0 : 0.0);
    // Since the reference exceeds the cap, the current-limit flag is raised in every case.
    EXPECT_TRUE(twin.debug().i_max);
}

INSTANTIATE_TEST_SUITE_P(Temperatures, ThermalDerating,
                         ::testing::Values(Heat{25.0, TWIN_I_MAX, true},
                                           Heat{110.0, 0.5 * TWIN_I_MAX, true},
                                           Heat{125.0, 0.0, true}, Heat{135.0, 0.0, false}),
                         [](const ::testing::TestParamInfo<Heat> &info) {
                             // For example, "winding_110C".
                             return "winding_" +
                                    std::to_string(static_cast<int>(info.param.winding_c)) + "C";
                         });

// ---- Homing ----------------------------------------------------------------

// ResetPos homes on each of its edges: the runtime leaves it raised after its
// initialisation and its home command raises and lowers it around one step.
TEST(Homing, EitherEdgeOfResetPosMakesTheCurrentPositionZero) {
    Twin twin;
    twin.start(TWIN_MODE_POSITION);
    // start() leaves ResetPos raised, as the runtime does.
    ASSERT_TRUE(twin.inp().ResetPos);
    twin.inp().Reference = 2.0;
    twin.run(0.6);
    ASSERT_NEAR(twin.meas().pos, 2.0, 1e-3);

    // The home command while ResetPos is still raised: no edge on its own
    // step, the falling edge on the next one homes.
    twin.inp().ResetPos = true;
    // Setting ResetPos while it is already raised is no edge, so this step does not home.
    twin.step();
    EXPECT_NEAR(twin.meas().pos, 2.0, 1e-3);
    twin.inp().ResetPos = false;
    // The falling edge homes.
    twin.step();
    EXPECT_NEAR(twin.meas().pos, 0.0, 1e-4);
    EXPECT_NEAR(twin.meas().pos2, 0.0, 1e-4);
    // The turn count is reset as well.
    EXPECT_EQ(twin.meas().turn, 0);

    // The position reference is absolute: the actuator moves to the new 2 rad.
    twin.run(0.6);
    EXPECT_NEAR(twin.meas().pos, 2.0, 1e-3);
    // The motor-side position is not reset by homing: it counts the full 2 + 2 = 4 rad the output
    // has travelled.
    EXPECT_NEAR(twin.motor().m_pos2, 4.0, 2e-3);

    // Rising edge.
    twin.inp().ResetPos = true;
    // The rising edge also homes.
    twin.step();
    EXPECT_NEAR(twin.meas().pos, 0.0, 1e-4);

    // A held level does not home again.
    twin.inp().ControlType = TWIN_MODE_SPEED;
    twin.inp().Reference = 10.0;
    // One second at 10 rad/s moves the output about 10 rad from the homed zero.
    twin.run(1.0);
    EXPECT_GT(twin.meas().pos, 8.0);
    // The turn count follows the position: a position of 9.5 rad gives floor(9.5 / 2π) = 1.
    EXPECT_EQ(twin.meas().turn, static_cast<int>(std::floor(twin.meas().pos / TWIN_TWO_PI)));
}

// ---- Enable ----------------------------------------------------------------

TEST(Enable, InverterOffLetsTheLoadDriveAndOnResumesWithoutAJolt) {
    Twin twin;
    twin.start(TWIN_MODE_POSITION);
    twin.inp().Reference = 0.0;
    twin.inp().Load = 5.0;
    // Holds position 0 against a load of 5.
    twin.run(0.5);
    ASSERT_NEAR(twin.meas().pos, 0.0, 1e-3);

    twin.inp().Enable = false;
    // On the first step after disabling, the currents and the q-voltage reference are already
    // zero.
    twin.step();
    EXPECT_EQ(twin.info().enable, 0.0);
    EXPECT_EQ(twin.motor().m_id, 0.0);
    EXPECT_EQ(twin.motor().m_iq, 0.0);
    EXPECT_EQ(twin.info().vq_ref, 0.0);
    // Over 0.05 s the positive load back-drives the output in the negative direction.
    twin.run(0.05);
    // Back-driven by the load: the open windings show the back-EMF.
    EXPECT_LT(twin.motor().m_spd2, -1.0);
    // With open windings, the q-voltage equals pole pairs × flux × m_spd1.
    EXPECT_NEAR(twin.motor().m_vq, TWIN_POLE_PAIRS * TWIN_FLUX_WB * twin.motor().m_spd1, 1e-9);
    // With the gates off, the bus carries only the logic power.
    EXPECT_NEAR(twin.motor().m_pwr_dc, TWIN_P_LOGIC, 1e-12);

    // Back on: the profile starts from where the output is and how fast it
    // moves, so the references do not jump; it brakes and returns.
    twin.inp().Enable = true;
    // The first step after re-enabling.
    twin.step();
    EXPECT_NEAR(twin.info().pos_ref, twin.info().pos_fb, 1e-3);
    EXPECT_NEAR(twin.info().spd_ref, twin.info().spd_fb, 0.05);
    double peak_current = 0.0;
    twin.run(1.0, [&] { peak_current = std::max(peak_current, current_magnitude(twin)); });
    // Braking and returning from the back-driven motion stays within 5 % of the current limit.
    EXPECT_LE(peak_current, 1.05 * TWIN_I_MAX);
    // The position reference is absolute, so the output returns to 0.
    EXPECT_NEAR(twin.meas().pos, 0.0, 1e-3);
}

// ---- Feedback filters ------------------------------------------------------

#if TWIN_FULL
TEST(Filters, CutOffsSetTheFeedbackLag) {
    Twin twin;
    // The filter structure is exported only in the full variant.
    Filter_type &filter = *static_cast<Filter_type *>(twin.lib.symbol("Filter"));
    twin.start(TWIN_MODE_TORQUE);
    twin.inp().Reference = 10.0;

    // A cut-off of zero passes the signals through unfiltered.
    filter.spd_cutoff = 0.0;
    filter.current_cutoff = 0.0;
    twin.run(0.01);
    // Exact equality, because unfiltered feedback is the plant value itself.
    EXPECT_EQ(twin.info().spd_fb, twin.motor().m_spd2);
    EXPECT_EQ(twin.info().id_fb, twin.motor().m_id);
    EXPECT_EQ(twin.info().iq_fb, twin.motor().m_iq);

    // Under constant acceleration a first-order filter lags by acc / (2 pi fc).
    const double fc = 20.0;
    filter.spd_cutoff = fc;
    // The filter time constant is 1 / (2π · 20) ≈ 8 ms, so 0.05 s is about six time constants and
    // the lag has reached its steady value.
    twin.run(0.05);
    const double lag = twin.motor().m_spd2 - twin.info().spd_fb;
    // The lag must be within 5 % of the first-order figure.
    EXPECT_NEAR(lag, twin.motor().m_acc / (TWIN_TWO_PI * fc), 0.05 * lag);
}
#endif

}  // namespace
