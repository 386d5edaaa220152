// Closed-loop behaviour of the twin: step responses in every control mode,
// impedance as a spring-damper, energy bookkeeping and the catalogue's
// operating points.
#include "twin_harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace twin_test;

namespace {

// Inertia seen at the output shaft: it divides the net torque in the torque-step Newton check, and
// it sets the natural frequency and damping ratio of the spring cases and the kinetic energy of
// the energy test, which first divides the motor speed by the gear ratio.
constexpr double kJ = TWIN_J_TOTAL;

// Printed to stdout so the log shows the figures even when every expectation passes; overshoot is
// stored as a fraction and printed in percent, so 0.012 appears as 1.20 %.
void report(const char *what, double target, double load, const StepFigures &f) {
    std::printf(
        "[figures] %-9s step %+6.2f load %+6.2f: rise %.4f s, overshoot %.2f %%, "
        "settling %.4f s, crossings %d, final %.5f\n",
        what, target, load, f.rise_time, 100.0 * f.overshoot, f.settling_time, f.crossings,
        f.final_value);
}

// The reference is in the unit of the mode under test (torque, speed or position), and the load is
// an external torque at the output; the Newton check subtracts it from the drive torque.
struct StepCase {
    double reference;
    double load;
};

// Only the rounded magnitude is kept, with 'm' for negative and 'p' otherwise: 25.0 gives "p25",
// -5.0 gives "m5" and 2.4 gives "p2".
std::string signed_name(double v) {
    std::string text = std::to_string(static_cast<int>(std::lround(std::fabs(v))));
    return (v < 0 ? "m" : "p") + text;
}

// 0.3 -> "0p3", -6 -> "m6p0": test names allow letters, digits and '_'.
std::string decimal_name(double v) {
    // Holds the magnitude printed with one decimal, such as "12.0" for a load of -12.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::fabs(v));
    std::string name = text;
    // For the finite values the spring cases use, "%.1f" always prints exactly one '.', which is
    // replaced because test names cannot contain it.
    name[name.find('.')] = 'p';
    // Unlike signed_name, a positive value gets no prefix: 60 becomes "60p0" and -6 becomes
    // "m6p0".
    return (v < 0 ? "m" : "") + name;
}

// A case {25, -5} is named "ref_p25_load_m5"; each case in an instantiation needs a distinct name,
// so the listed values must still differ after rounding.
std::string step_name(const ::testing::TestParamInfo<StepCase> &info) {
    return "ref_" + signed_name(info.param.reference) + "_load_" + signed_name(info.param.load);
}

// Starts in `mode` holding still against the load, ready for a step.
void hold_against_load(Twin &twin, int mode, double load) {
    // start() initialises the model, runs its warm-up sequence and leaves the motor enabled in
    // `mode`.
    twin.start(mode);
    twin.inp().Reference = 0.0;
    twin.inp().Load = load;
    // Half a second lets the loop settle against the load; the step tests then assert that the
    // start point is near zero before they change the reference.
    twin.run(0.5);
}

// ---- Torque ----------------------------------------------------------------

class TorqueStep : public ::testing::TestWithParam<StepCase> {};

// Starts straight from start(), with no settling phase: the torque loop is fast enough that the
// trace begins right at the step.
TEST_P(TorqueStep, TorqueFeedbackReachesTheReferenceAndDrivesTheOutput) {
    const StepCase c = GetParam();
    Twin twin;
    twin.start(TWIN_MODE_TORQUE);
    twin.inp().Reference = c.reference;
    twin.inp().Load = c.load;
    // The trace holds one sample per step over 0.01 s, which is the window the rise time, settling
    // time and final-value figures are taken from.
    const auto t_fb = twin.trace(0.01, [&] { return twin.info().T_fb; });
    // A band of 0.02 means settling is the last exit from ±2 % of the step; with a reference of
    // 10, that is ±0.2 N·m around 10.
    const StepFigures f = step_figures(t_fb, 0.0, c.reference, 0.02);
    report("torque", c.reference, c.load, f);

    EXPECT_LT(f.rise_time, 0.001);
    EXPECT_LT(f.overshoot, 0.05);
    EXPECT_LT(f.settling_time, 0.002);
    // The final torque must be within 0.5 % of the reference, e.g. ±0.1 for -20.
    EXPECT_NEAR(f.final_value, c.reference, 0.005 * std::fabs(c.reference));

    // Newton at the output: the gear passes TWIN_GEAR_EFF of the torque while
    // moving, Coulomb and viscous friction and the load take the rest.
    const double w = twin.motor().m_spd2;
    // The expected acceleration uses a fixed friction direction taken from the sign of w, which
    // only holds when the output is moving well clear of zero speed.
    ASSERT_GT(std::fabs(w), 20 * TWIN_FRICTION_VEL);
    const double dir = w > 0 ? 1.0 : -1.0;
    // Gear loss and Coulomb friction oppose the motion and viscous friction scales with w; for
    // reference 10, load 0 and w > 0 the net torque is 10 − (1 − eff)·10 − Coulomb − viscous·w,
    // divided by kJ.
    const double expected =
        (c.reference - dir * ((1 - TWIN_GEAR_EFF) * std::fabs(c.reference) + TWIN_COULOMB) -
         TWIN_VISCOUS * w - c.load) /
        kJ;
    // A 3 % tolerance on the acceleration, relative to the expected value.
    EXPECT_NEAR(twin.motor().m_acc, expected, 0.03 * std::fabs(expected));
}

// Covers both directions of torque, with and without an external load.
INSTANTIATE_TEST_SUITE_P(Steps, TorqueStep,
                         ::testing::Values(StepCase{10.0, 0.0}, StepCase{-20.0, 0.0},
                                           StepCase{25.0, -5.0}, StepCase{-5.0, 2.0}),
                         step_name);

// ---- Speed -----------------------------------------------------------------

class SpeedStep : public ::testing::TestWithParam<StepCase> {};

// The speed loop starts from a settled hold at zero speed against the load, so the figures measure
// only the step itself.
TEST_P(SpeedStep, SettlesWithoutOscillating) {
    const StepCase c = GetParam();
    Twin twin;
    hold_against_load(twin, TWIN_MODE_SPEED, c.load);
    // The step figures are taken from this measured start rather than from 0, so a small offset
    // left by the hold does not show up as a rise.
    const double start = twin.info().spd_fb;
    ASSERT_NEAR(start, 0.0, 0.02);
    twin.inp().Reference = c.reference;
    const auto spd = twin.trace(0.6, [&] { return twin.info().spd_fb; });
    const StepFigures f = step_figures(spd, start, c.reference, 0.02);
    report("speed", c.reference, c.load, f);

    EXPECT_LT(f.overshoot, 0.01);
    // At most one sign change of the error beyond the 0.1 % dead band is allowed after the target
    // is first reached.
    EXPECT_LE(f.crossings, 1);
    EXPECT_LT(f.settling_time, 0.15);
    // The final speed must be within 0.1 % of the reference, e.g. ±0.02 rad/s for -20.
    EXPECT_NEAR(f.final_value, c.reference, 1e-3 * std::fabs(c.reference));
    // Reaching these speeds must not touch any limit, so every debug flag stays clear.
    EXPECT_FALSE(any_flag(twin.debug()));
}

INSTANTIATE_TEST_SUITE_P(Steps, SpeedStep,
                         ::testing::Values(StepCase{10.0, 0.0}, StepCase{-20.0, 0.0},
                                           StepCase{10.0, 5.0}, StepCase{15.0, -8.0}),
                         step_name);

// ---- Position --------------------------------------------------------------

class PositionStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(PositionStep, SettlesWithLittleOvershoot) {
    const StepCase c = GetParam();
    Twin twin;
    hold_against_load(twin, TWIN_MODE_POSITION, c.load);
    const double start = twin.info().pos_fb;
    ASSERT_NEAR(start, 0.0, 2e-3);
    twin.inp().Reference = c.reference;
    // One second of position feedback after the reference change.
    const auto pos = twin.trace(1.0, [&] { return twin.info().pos_fb; });
    const StepFigures f = step_figures(pos, start, c.reference, 0.02);
    report("position", c.reference, c.load, f);

    EXPECT_LT(f.overshoot, 0.01);
    EXPECT_LT(f.rise_time, 0.08);
    EXPECT_LT(f.settling_time, 0.15);
    // An absolute tolerance of 2e-4 rad, with or without load, so no steady error from the load
    // may remain.
    EXPECT_NEAR(f.final_value, c.reference, 2e-4);
    // The two published position signals must agree to rounding at the end of the run.
    EXPECT_NEAR(twin.meas().pos, f.final_value, 1e-12);
}

// Includes a load of 10 acting against a move of -1, in addition to the symmetric ±5 loads.
INSTANTIATE_TEST_SUITE_P(Steps, PositionStep,
                         ::testing::Values(StepCase{1.0, 0.0}, StepCase{-1.0, 0.0},
                                           StepCase{1.0, 5.0}, StepCase{1.0, -5.0},
                                           StepCase{-1.0, 10.0}),
                         step_name);

// ---- Impedance -------------------------------------------------------------

struct SpringCase {
    double k_stiff;
    double k_damp;
    double reference;
    double load;
};

class Impedance : public ::testing::TestWithParam<SpringCase> {};

// Released against a load, the output swings like a mass on a spring with a
// damper (the actuator's own friction only adds damping) and comes to rest
// where the spring balances the load.
TEST_P(Impedance, BehavesLikeASpringDamper) {
    const SpringCase c = GetParam();
    Twin twin;
    // Gains written before start() survive initialisation, as the interface tests check.
    twin.imp().K_stiff = c.k_stiff;
    twin.imp().K_damp = c.k_damp;
    twin.start(TWIN_MODE_IMPEDANCE);
    twin.inp().Reference = c.reference;
    twin.inp().Load = c.load;
    // Twelve seconds, so even the lightly damped cases decay to within 1e-3 of rest.
    const auto x = twin.trace(12.0, [&] { return twin.info().pos_fb; });

    // The spring balances the load where K·(reference − x) = load; for {60, 1, 0, 12} the rest
    // point is 0 − 12/60 = −0.2.
    const double rest = c.reference - c.load / c.k_stiff;
    // The natural frequency of a mass kJ on a spring k_stiff.
    const double wn = std::sqrt(c.k_stiff / kJ);
    // The viscous friction of the actuator adds to the impedance damping; Coulomb friction is left
    // out of this linear model and only removes more energy.
    const double zeta = (c.k_damp + TWIN_VISCOUS) / (2.0 * std::sqrt(c.k_stiff * kJ));
    // Only defined for zeta < 1, so every spring case has to be underdamped.
    const double wd = wn * std::sqrt(1.0 - zeta * zeta);
    // The first-peak overshoot of an underdamped second-order system, used as the upper reference
    // for the measured overshoot.
    const double linear_overshoot = std::exp(-M_PI * zeta / std::sqrt(1.0 - zeta * zeta));

    // The peak search and the overshoot work along the direction of the move: {20, 0.3, 0, −6}
    // rests at +0.3, and {60, 1, 0, 12} rests at −0.2.
    const double dir = rest > 0 ? 1.0 : -1.0;
    // The largest excursion in the direction of the move; for an oscillation that decays from a
    // start near zero, this is the first peak.
    size_t peak = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (dir * x[i] > dir * x[peak]) {
            peak = i;
        }
    }
    // Relative to the rest point, which is non-zero in every case, so the division is defined.
    const double overshoot = (x[peak] - rest) / rest;
    std::printf(
        "[figures] impedance K %.0f D %.1f: first peak %.4f s (undamped-friction model %.4f s), "
        "overshoot %.1f %% (linear %.1f %%), rest %.5f (spring %.5f)\n",
        c.k_stiff, c.k_damp, peak * kTs, M_PI / wd, 100 * overshoot, 100 * linear_overshoot,
        x.back(), rest);

    // The first peak comes half a damped period after release, at π / wd, within 5 %.
    EXPECT_NEAR(peak * kTs, M_PI / wd, 0.05 * M_PI / wd);
    EXPECT_LE(overshoot, linear_overshoot + 0.01);
    // Friction may lower the overshoot, but by no more than 60 % of the linear figure.
    EXPECT_GE(overshoot, 0.4 * linear_overshoot);
    EXPECT_NEAR(x.back(), rest, 1e-3);
    // At rest the torque measured at the output equals the load, so the spring alone carries it.
    EXPECT_NEAR(twin.meas().T, c.load, 1e-3);
}

// Names use the stiffness, damping and load but not the reference, so the first two cases are told
// apart only by their damping.
INSTANTIATE_TEST_SUITE_P(Springs, Impedance,
                         ::testing::Values(SpringCase{20.0, 0.3, 0.5, 0.0},
                                           SpringCase{20.0, 1.0, 0.5, 0.0},
                                           SpringCase{60.0, 1.0, 0.0, 12.0},
                                           SpringCase{20.0, 0.3, 0.0, -6.0}),
                         [](const ::testing::TestParamInfo<SpringCase> &info) {
                             const SpringCase &c = info.param;
                             // For example, {20, 0.3, 0, −6} is named
                             // "stiffness_20p0_damping_0p3_load_m6p0".
                             return "stiffness_" + decimal_name(c.k_stiff) + "_damping_" +
                                    decimal_name(c.k_damp) + "_load_" + decimal_name(c.load);
                         });

// ---- Energy ----------------------------------------------------------------

// Accelerating against a load, braking through zero (regeneration) and
// positioning: energy is conserved across the electrical and mechanical sides
// of the discrete model, and the bus carries the motor power plus losses.
TEST(Energy, BookkeepingIsConsistent) {
    Twin twin;
    twin.start(TWIN_MODE_SPEED);
    // The winding inductance used for the stored field energy.
    const double ls = TWIN_LS_H;

    // The field energy of the model's own DWork currents: 0.75 = ½ × 3/2 applied to L·(id² + iq²).
    auto magnetic = [&] {
        return 0.75 * ls * (twin.dw.i_d * twin.dw.i_d + twin.dw.i_q * twin.dw.i_q);
    };
    auto kinetic = [&] {
        // Converts the motor-side speed to the output side, because kJ is the output-referred
        // inertia.
        const double w = twin.dw.omega_m / TWIN_GEAR_RATIO;
        return 0.5 * kJ * w * w;
    };
    auto temperature = [&] { return twin.info().temp_winding; };

    // Starting values, so that only the changes over the run enter the balances.
    const double mag0 = magnetic();
    const double kin0 = kinetic();
    const double temp0 = temperature();
    // Each power is integrated with the rectangle rule, one sample per step of kTs.
    double e_elec = 0, e_cu = 0, e_mec = 0, e_loss = 0, e_load = 0, e_dc = 0, e_inv = 0;
    // The absolute energies scale the tolerances, because the net energies can come close to zero
    // once regeneration returns energy.
    double abs_elec = 0, abs_mec = 0;
    double worst_bus_error = 0;
    bool losses_negative = false;

    // Called after every step, so it reads the outputs and block signals of the step that just
    // ran.
    auto accumulate = [&] {
        const Motor_type &m = twin.motor();
        e_elec += m.m_pwr_elec * kTs;
        e_mec += m.m_pwr_mec * kTs;
        e_dc += m.m_pwr_dc * kTs;
        e_cu += twin.blk.P_cu * kTs;
        e_inv += twin.blk.P_inv * kTs;
        e_loss += twin.blk.P_loss_mech * kTs;
        e_load += twin.blk.P_load * kTs;
        abs_elec += std::fabs(m.m_pwr_elec) * kTs;
        abs_mec += std::fabs(m.m_pwr_mec) * kTs;
        // The bus current times the bus voltage must reproduce the bus power at every step, not
        // just on average.
        worst_bus_error = std::max(worst_bus_error, std::fabs(m.m_i_dc * TWIN_VDC - m.m_pwr_dc));
        // A slight negative mechanical loss is allowed for rounding; copper and inverter losses
        // must never go below zero.
        if (twin.blk.P_cu < 0 || twin.blk.P_inv < 0 || twin.blk.P_loss_mech < -1e-9) {
            losses_negative = true;
        }
    };

    twin.inp().Reference = 15.0;
    twin.inp().Load = 5.0;
    // Accelerates to 15 rad/s against a load of 5.
    twin.run(0.3, accumulate);
    twin.inp().Reference = -10.0;
    // Reversing to −10 rad/s drives the speed through zero while the motor brakes, so power flows
    // back.
    twin.run(0.3, accumulate);
    twin.inp().ControlType = TWIN_MODE_POSITION;
    twin.inp().Reference = 0.0;
    twin.inp().Load = -3.0;
    // The segments add up to 0.3 + 0.3 + 0.4 = 1.0 s, which is the time the bus balance multiplies
    // TWIN_P_LOGIC by.
    twin.run(0.4, accumulate);

    // Motor: electrical input = copper loss + air-gap power + stored field.
    EXPECT_NEAR(e_elec, e_cu + e_mec + (magnetic() - mag0), 2e-3 * abs_elec);
    // Shaft: air-gap power = friction and gear loss + load + kinetic energy.
    EXPECT_NEAR(e_mec, e_loss + e_load + (kinetic() - kin0), 5e-3 * abs_mec);
    // Bus: motor power plus inverter loss plus electronics; V * I = P.
    EXPECT_NEAR(e_dc, e_elec + e_inv + TWIN_P_LOGIC * 1.0, 1e-9 * abs_elec + 1e-9);
    // This holds per step, where the bus balance above only checks the total.
    EXPECT_LT(worst_bus_error, 1e-9);
    EXPECT_FALSE(losses_negative);
    // Winding: the copper loss heats the thermal capacity (300 s time
    // constant, so hardly any heat leaves in one second).
    EXPECT_NEAR(temperature() - temp0, e_cu / TWIN_C_TH, 0.01 * e_cu / TWIN_C_TH);
    // Printed so that each energy term can be compared in the log.
    std::printf(
        "[figures] energy: elec %.2f J, copper %.2f J, air gap %.2f J, friction+gear %.2f J, "
        "load %.2f J, bus %.2f J, winding +%.3f K\n",
        e_elec, e_cu, e_mec, e_loss, e_load, e_dc, temperature() - temp0);
}

// ---- Catalogue operating points -------------------------------------------

// The figures the catalogue states are what the model does.
TEST(OperatingPoints, MatchTheCatalogue) {
    // Converts rpm to rad/s: 60 rpm becomes 2π rad/s.
    const double rated_speed = TWIN_RATED_SPEED_RPM * TWIN_TWO_PI / 60.0;
    {
        Twin twin;
        twin.start(TWIN_MODE_SPEED);
        twin.inp().Reference = rated_speed;
        twin.inp().Load = TWIN_RATED_TORQUE_NM;
        // One second so the speed loop settles at the rated speed and load.
        twin.run(1.0);
        const Motor_type &m = twin.motor();
        // The magnitude of the current vector from its d and q parts.
        const double current = std::hypot(m.m_id, m.m_iq);
        // Shaft power (rated torque times output speed) divided by bus power, in percent.
        const double efficiency = 100.0 * TWIN_RATED_TORQUE_NM * m.m_spd2 / m.m_pwr_dc;
        std::printf(
            "[figures] rated point: %.2f rad/s, %.2f N*m, %.2f A, %.1f %% bus to shaft, |v| %.2f "
            "V\n",
            m.m_spd2, twin.meas().T, current, efficiency, std::hypot(m.m_vd, m.m_vq));
        EXPECT_NEAR(twin.info().spd_fb, rated_speed, 1e-3);
        EXPECT_NEAR(twin.meas().T, TWIN_RATED_TORQUE_NM, 1e-3);
        EXPECT_NEAR(current, TWIN_RATED_CURRENT_A, 0.03 * TWIN_RATED_CURRENT_A);
        // The bus-to-shaft efficiency at the rated point must lie within 74 ± 2 %.
        EXPECT_NEAR(efficiency, 74.0, 2.0);
        // At rated speed the voltage vector must stay inside the voltage limit.
        EXPECT_LT(std::hypot(m.m_vd, m.m_vq), TWIN_VMAX);
    }
    {
        // Stall: the stall torque held against an equal load at the stall current.
        Twin twin;
        twin.start(TWIN_MODE_TORQUE);
        twin.inp().Reference = TWIN_STALL_TORQUE_NM;
        twin.inp().Load = TWIN_STALL_TORQUE_NM;
        // With the reference equal to the load, the net torque is close to zero and the output
        // barely moves.
        twin.run(0.5);
        EXPECT_NEAR(twin.info().T_fb, TWIN_STALL_TORQUE_NM, 0.01 * TWIN_STALL_TORQUE_NM);
        EXPECT_NEAR(std::fabs(twin.motor().m_iq), TWIN_STALL_CURRENT_A,
                    0.02 * TWIN_STALL_CURRENT_A);
        // A stall, so the output speed stays below 0.05 rad/s.
        EXPECT_LT(std::fabs(twin.info().spd_fb), 0.05);
    }
    {
        // Peak: the peak torque delivered at the output while moving, at the
        // current the catalogue gives for it.
        Twin twin;
        twin.start(TWIN_MODE_SPEED);
        // A slow 1 rad/s keeps the output moving, so the gear is in its moving state, while the
        // load is the peak torque.
        twin.inp().Reference = 1.0;
        twin.inp().Load = TWIN_PEAK_TORQUE_NM;
        twin.run(0.5);
        EXPECT_NEAR(twin.info().spd_fb, 1.0, 1e-3);
        EXPECT_NEAR(twin.meas().T, TWIN_PEAK_TORQUE_NM, 1e-3);
        EXPECT_NEAR(std::fabs(twin.motor().m_iq), TWIN_PEAK_CURRENT_A, 0.02 * TWIN_PEAK_CURRENT_A);
        // The peak torque must be reachable without raising the torque-reference limit flag.
        EXPECT_FALSE(twin.debug().T_ref_max);
    }
    {
        // Unloaded, full torque: the voltage limit sets the top speed.
        Twin twin;
        // Raises the speed limit so it does not bind and the voltage limit alone caps the speed.
        twin.lim().lim_spd_max = 100.0;
        twin.start(TWIN_MODE_TORQUE);
        // Full torque with no load, so the speed keeps rising until the voltage runs out.
        twin.inp().Reference = 20.0;
        twin.run(1.0);
        // Converts rad/s back to rpm.
        const double top_rpm = twin.info().spd_fb * 60.0 / TWIN_TWO_PI;
        std::printf("[figures] no-load top speed %.1f rpm\n", top_rpm);
        EXPECT_GT(top_rpm, TWIN_MAX_SPEED_RPM);
        // The top speed must lie between the catalogue's maximum speed and 5 % above it.
        EXPECT_LT(top_rpm, 1.05 * TWIN_MAX_SPEED_RPM);
    }
}

}  // namespace
