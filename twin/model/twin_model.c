/*
 * Reference digital twin of a 48 V servo actuator.
 *
 * One call of DT_step advances the model by TWIN_TS (50 us):
 *   1. homing on either edge of inp.ResetPos;
 *   2. the cascaded controller selected by inp.ControlType computes the dq
 *      voltage command from the feedback of the previous step;
 *   3. the plant (dq motor electrics, gearbox, friction, load, winding
 *      temperature) is integrated over TWIN_SUBSTEPS sub-steps with that
 *      voltage held;
 *   4. sensors, feedback filters and the output structures are updated.
 *
 * Every value lives either in the static structures below (one set per loaded
 * copy of the library) or in the blocks of the caller's model record. The
 * code is deterministic and does no I/O.
 */
#include "twin_model.h"
#include "twin_params.h"

#include <math.h>
#include <string.h>

#ifndef TWIN_MODEL_NAME
#define TWIN_MODEL_NAME "VLXTWIN"
#endif
#ifndef TWIN_TARGET_NAME
#define TWIN_TARGET_NAME "native"
#endif
#ifndef TWIN_VERSION
#define TWIN_VERSION "0.0.0"
#endif

/* ---- Model storage ----------------------------------------------------- */

static Inports_type DT_inp;

static Impedance_type DT_imp = {
    .K_stiff = TWIN_DEFAULT_K_STIFF,
    .K_damp = TWIN_DEFAULT_K_DAMP,
    .T_FF = 0.0,
#if TWIN_FULL
    .J_imp = 0.0,
#endif
};

static PID_type DT_pid = {
    .pos_Kp = TWIN_DEFAULT_POS_KP,
#if TWIN_FULL
    .pos_Ki = TWIN_DEFAULT_POS_KI,
    .pos_Kd = TWIN_DEFAULT_POS_KD,
    .FF_gain = TWIN_DEFAULT_FF_GAIN,
#endif
    .spd_Kp = TWIN_DEFAULT_SPD_KP,
    .spd_Ki = TWIN_DEFAULT_SPD_KI,
    .id_Kp = TWIN_DEFAULT_ID_KP,
    .id_Ki = TWIN_DEFAULT_ID_KI,
};

static Limits_type DT_lim = {
    .lim_T = TWIN_DEFAULT_LIM_T,
    .lim_pos_max = TWIN_DEFAULT_LIM_POS,
    .lim_pos_min = -TWIN_DEFAULT_LIM_POS,
    .lim_spd_max = TWIN_DEFAULT_LIM_SPD,
    .lim_spd_min = -TWIN_DEFAULT_LIM_SPD,
    .prof_pos_max = TWIN_DEFAULT_PROF_POS,
    .prof_pos_min = -TWIN_DEFAULT_PROF_POS,
    .prof_spd_max = TWIN_DEFAULT_PROF_SPD,
    .prof_spd_min = -TWIN_DEFAULT_PROF_SPD,
};

static Debug_type DT_debug;
static Info_type DT_info = {.temp_winding = TWIN_T_AMBIENT_C};
static Meas_type DT_meas;
static Motor_type DT_motor = {
    .m_pwr_dc = TWIN_P_LOGIC,
    .m_i_dc = TWIN_P_LOGIC / TWIN_VDC,
};

#if TWIN_FULL
Filter_type Filter = {
    .spd_cutoff = TWIN_DEFAULT_SPD_CUTOFF_HZ,
    .current_cutoff = TWIN_DEFAULT_CURRENT_CUTOFF_HZ,
};
char MOTOR_MODEL[TWIN_TEXT_SIZE] = TWIN_MODEL_NAME;
char SUBMODULE_COMMITS[TWIN_TEXT_SIZE] =
    "vlx_twin " TWIN_VERSION " (" TWIN_MODEL_NAME ", " TWIN_TARGET_NAME ")";

real_T get_sim_time_step_s(void) {
    return TWIN_TS;
}
#endif

Impedance_type *get_impedance_ptr(void) {
    return &DT_imp;
}
PID_type *get_pid_ptr(void) {
    return &DT_pid;
}
Debug_type *get_debug_ptr(void) {
    return &DT_debug;
}
Info_type *get_info_ptr(void) {
    return &DT_info;
}
Inports_type *get_inports_ptr(void) {
    return &DT_inp;
}
Limits_type *get_lim_ptr(void) {
    return &DT_lim;
}
Meas_type *get_meas_ptr(void) {
    return &DT_meas;
}
Motor_type *get_motor_ptr(void) {
    return &DT_motor;
}

/* ---- Helpers ------------------------------------------------------------ */

/* Non-finite inputs and gains count as zero. */
static real_T finite_or_zero(real_T x) {
    return isfinite(x) ? x : 0.0;
}

/* A NaN bound does not clamp. */
static real_T clamp(real_T x, real_T lo, real_T hi) {
    if (x < lo) {
        return lo;
    }
    if (x > hi) {
        return hi;
    }
    return x;
}

/* Clamps x to [lo, hi] (upper bound tested first) and raises the debug flag
 * of the bound that was hit. A NaN bound does not clamp. */
static real_T clamp_flagged(real_T x, real_T lo, real_T hi, boolean_T *at_max, boolean_T *at_min) {
    if (x > hi) {
        *at_max = true;
        return hi;
    }
    if (x < lo) {
        *at_min = true;
        return lo;
    }
    return x;
}

/* First-order low-pass coefficient; a cut-off <= 0, NaN or inf bypasses. */
static real_T lowpass_alpha(real_T cutoff_hz) {
    if (!(cutoff_hz > 0.0) || isinf(cutoff_hz)) {
        return 1.0;
    }
    return 1.0 - exp(-TWIN_TWO_PI * cutoff_hz * TWIN_TS);
}

static real_T winding_resistance(real_T temp_c) {
    const real_T r = TWIN_RS_OHM * (1.0 + TWIN_RS_ALPHA * (temp_c - TWIN_RS_REF_C));
    return r < 0.2 * TWIN_RS_OHM ? 0.2 * TWIN_RS_OHM : r;
}

/* Current limit, derated linearly between the safe and critical winding
 * temperatures. */
static real_T current_limit(real_T temp_c) {
    const real_T k = (TWIN_T_CRITICAL_C - temp_c) / (TWIN_T_CRITICAL_C - TWIN_T_SAFE_C);
    return TWIN_I_MAX * clamp(k, 0.0, 1.0);
}

static real_T wrap_angle(real_T angle) {
    real_T a = fmod(angle, TWIN_TWO_PI);
    if (a < 0.0) {
        a += TWIN_TWO_PI;
    }
    return a >= TWIN_TWO_PI ? 0.0 : a;
}

static int32_T turns_of(real_T pos) {
    const real_T t = floor(pos / TWIN_TWO_PI);
    if (!(t > -2147483648.0)) {
        return INT32_MIN;
    }
    if (t > 2147483647.0) {
        return INT32_MAX;
    }
    return (int32_T)t;
}

/* dq quantities to the three phases at electrical angle theta. */
static void dq_to_abc(real_T d, real_T q, real_T theta, real_T *a, real_T *b, real_T *c) {
    const real_T cs = cos(theta);
    const real_T sn = sin(theta);
    const real_T alpha = d * cs - q * sn;
    const real_T beta = d * sn + q * cs;
    *a = alpha;
    *b = -0.5 * alpha + 0.5 * TWIN_SQRT3 * beta;
    *c = -0.5 * alpha - 0.5 * TWIN_SQRT3 * beta;
}

static real_T efficiency(real_T p_out, real_T p_in) {
    real_T eff = 0.0;
    if (p_in > 0.0 && p_out > 0.0) {
        eff = p_out / p_in; /* motoring */
    } else if (p_in < 0.0 && p_out < 0.0) {
        eff = p_in / p_out; /* regenerating: the flow is reversed */
    }
    return clamp(eff, 0.0, 1.0);
}

/* An interval [lo, hi]; a NaN bound is no bound, an inverted one collapses
 * onto its upper bound. */
typedef struct {
    real_T lo, hi;
} window;

static window make_window(real_T lo, real_T hi) {
    window w;
    w.lo = isnan(lo) ? -INFINITY : lo;
    w.hi = isnan(hi) ? INFINITY : hi;
    if (w.lo > w.hi) {
        w.lo = w.hi;
    }
    return w;
}

static bool dwork_is_finite(const DW_DT_T *dw) {
    return isfinite(dw->theta_m) && isfinite(dw->omega_m) && isfinite(dw->i_d) &&
           isfinite(dw->i_q) && isfinite(dw->dT_wind) && isfinite(dw->pos_fb) &&
           isfinite(dw->spd_fb) && isfinite(dw->id_fb) && isfinite(dw->iq_fb) &&
           isfinite(dw->spd2_filt) && isfinite(dw->pos_ext_raw) && isfinite(dw->home_int) &&
           isfinite(dw->home_ext) && isfinite(dw->prof_pos) && isfinite(dw->prof_spd) &&
           isfinite(dw->spd_int) && isfinite(dw->pos_int) && isfinite(dw->id_int) &&
           isfinite(dw->iq_int) && isfinite(dw->T_ref) && isfinite(dw->acc_out);
}

/* Feed-forward gain, extra torque feed-forward and impedance extras. The
 * minimal variant has no such fields: unit feed-forward gain, imp.T_FF as the
 * torque feed-forward of every mode, no impedance speed/acceleration terms. */
typedef struct {
    real_T pos_ki, pos_kd, ff_gain, t_ff_motion;
    real_T imp_spd, imp_acc, j_imp, t_adc;
    real_T spd_cutoff, current_cutoff;
} optional_inputs;

static optional_inputs read_optional_inputs(void) {
    optional_inputs o;
#if TWIN_FULL
    o.pos_ki = finite_or_zero(DT_pid.pos_Ki);
    o.pos_kd = finite_or_zero(DT_pid.pos_Kd);
    o.ff_gain = finite_or_zero(DT_pid.FF_gain);
    o.t_ff_motion = finite_or_zero(DT_inp.ref_ff_torque);
    o.imp_spd = finite_or_zero(DT_inp.ref_impedance_spd);
    o.imp_acc = finite_or_zero(DT_inp.ref_impedance_acel);
    o.j_imp = finite_or_zero(DT_imp.J_imp);
    o.t_adc = finite_or_zero(DT_inp.T_ADC);
    o.spd_cutoff = Filter.spd_cutoff;
    o.current_cutoff = Filter.current_cutoff;
#else
    o.pos_ki = 0.0;
    o.pos_kd = 0.0;
    o.ff_gain = TWIN_DEFAULT_FF_GAIN;
    o.t_ff_motion = finite_or_zero(DT_imp.T_FF);
    o.imp_spd = 0.0;
    o.imp_acc = 0.0;
    o.j_imp = 0.0;
    o.t_adc = 0.0;
    o.spd_cutoff = TWIN_DEFAULT_SPD_CUTOFF_HZ;
    o.current_cutoff = TWIN_DEFAULT_CURRENT_CUTOFF_HZ;
#endif
    return o;
}

/* ---- Homing -------------------------------------------------------------- */

static void home_position(DW_DT_T *dw) {
    const real_T shift = dw->pos_fb;
    dw->home_int = dw->theta_m / TWIN_GEAR_RATIO;
    dw->home_ext = dw->pos_ext_raw;
    dw->pos_fb = 0.0;
    dw->prof_pos -= shift;
}

/* ---- Motion profile ------------------------------------------------------ */

/* Moves the profile towards `target` with the speed inside [v_lo, v_hi] and
 * the acceleration bounded, braking in time to stop on the target. Returns
 * the profile acceleration. */
static real_T profile_position(DW_DT_T *dw, real_T target, real_T v_lo, real_T v_hi) {
    const real_T acc_step = TWIN_PROFILE_ACC * TWIN_TS;
    const real_T err = target - dw->prof_pos;
    real_T v_des = copysign(sqrt(2.0 * TWIN_PROFILE_ACC * fabs(err)), err);
    v_des = clamp(v_des, fmin(v_lo, 0.0), fmax(v_hi, 0.0));
    if (fabs(v_des) * TWIN_TS > fabs(err)) {
        v_des = err / TWIN_TS;
    }
    const real_T dv = clamp(v_des - dw->prof_spd, -acc_step, acc_step);
    dw->prof_spd += dv;
    dw->prof_pos += dw->prof_spd * TWIN_TS;
    return dv / TWIN_TS;
}

/* ---- Controller ---------------------------------------------------------- */

typedef struct {
    real_T vd, vq; /* voltage command (after the voltage limit) */
    real_T id_ref, iq_ref;
    real_T t_ref, pos_ref, spd_ref;
    bool gates_on;
} control_output;

static control_output control(B_DT_T *blk, DW_DT_T *dw, const optional_inputs *opt) {
    control_output out = {0};
    const real_T reference = finite_or_zero(DT_inp.Reference);
    const int32_T mode = DT_inp.ControlType;
    const bool enable = DT_inp.Enable;

    const real_T temp_c = TWIN_T_AMBIENT_C + dw->dT_wind;
    const real_T r_est = winding_resistance(temp_c);
    const real_T i_lim = current_limit(temp_c);
    const real_T t_lim = isnan(DT_lim.lim_T) ? INFINITY : fmax(DT_lim.lim_T, 0.0);
    const real_T t_max = fmin(t_lim, i_lim * TWIN_KT_OUT);

    /* Hard limits, and the motion-profile window inside them. */
    const window pos_win = make_window(fmax(DT_lim.lim_pos_min, DT_lim.prof_pos_min),
                                       fmin(DT_lim.lim_pos_max, DT_lim.prof_pos_max));
    const window spd_lim = make_window(DT_lim.lim_spd_min, DT_lim.lim_spd_max);
    const window spd_win = make_window(fmax(DT_lim.lim_spd_min, DT_lim.prof_spd_min),
                                       fmin(DT_lim.lim_spd_max, DT_lim.prof_spd_max));

    blk->i_limit = i_lim;
    blk->T_limit = t_max;
    blk->R_wind = r_est;
    blk->T_cmd = 0.0;
    blk->spd_cmd = 0.0;
    blk->pos_target = dw->pos_fb;
    blk->prof_acc = 0.0;

    out.pos_ref = dw->pos_fb;
    out.spd_ref = 0.0;

    /* Hardware protection: over-current and over-temperature open the gates
     * for the step, whatever the gains do. */
    const real_T i_meas = hypot(dw->i_d, dw->i_q);
    const bool trip = i_meas > 1.5 * TWIN_I_MAX || temp_c > TWIN_T_CRITICAL_C + 10.0;
    if (trip) {
        DT_debug.i_max = true;
    }

    if (!enable || trip) {
        dw->spd_int = 0.0;
        dw->pos_int = 0.0;
        dw->id_int = 0.0;
        dw->iq_int = 0.0;
        dw->prof_pos = dw->pos_fb;
        dw->prof_spd = dw->spd_fb;
        dw->T_ref = 0.0;
        return out;
    }
    out.gates_on = true;

    const real_T kp_pos = finite_or_zero(DT_pid.pos_Kp);
    const real_T kp_spd = finite_or_zero(DT_pid.spd_Kp);
    const real_T ki_spd = finite_or_zero(DT_pid.spd_Ki);
    const real_T kp_cur = finite_or_zero(DT_pid.id_Kp);
    const real_T ki_cur = finite_or_zero(DT_pid.id_Ki);

    bool torque_loop = false;
    bool speed_loop = false;
    bool open_loop = false;
    real_T t_cmd = 0.0;
    real_T t_ff = 0.0;
    real_T spd_err = 0.0;

    if (mode != TWIN_MODE_POSITION) {
        dw->pos_int = 0.0;
    }

    switch (mode) {
        case TWIN_MODE_TORQUE:
            t_cmd = reference;
            torque_loop = true;
            out.spd_ref = dw->spd_fb;
            break;

        case TWIN_MODE_SPEED: {
            real_T target = reference;
            target = clamp_flagged(target, spd_win.lo, spd_win.hi, &DT_debug.spd_ref_max,
                                   &DT_debug.spd_ref_min);
            /* Do not drive further past a position limit. */
            if ((dw->pos_fb >= DT_lim.lim_pos_max && target > 0.0) ||
                (dw->pos_fb <= DT_lim.lim_pos_min && target < 0.0)) {
                target = 0.0;
            }
            const real_T acc_step = TWIN_PROFILE_ACC * TWIN_TS;
            const real_T dv = clamp(target - dw->prof_spd, -acc_step, acc_step);
            dw->prof_spd += dv;
            dw->prof_pos = dw->pos_fb;
            blk->spd_cmd = target;
            blk->prof_acc = dv / TWIN_TS;
            out.spd_ref = dw->prof_spd;
            t_ff = opt->ff_gain * TWIN_J_TOTAL * blk->prof_acc + opt->t_ff_motion;
            speed_loop = true;
            break;
        }

        case TWIN_MODE_POSITION: {
            real_T target = reference;
            target = clamp_flagged(target, pos_win.lo, pos_win.hi, &DT_debug.pos_ref_max,
                                   &DT_debug.pos_ref_min);
            blk->pos_target = target;
            blk->prof_acc = profile_position(dw, target, spd_win.lo, spd_win.hi);
            const real_T err = dw->prof_pos - dw->pos_fb;
            const real_T pos_int_prev = dw->pos_int;
            dw->pos_int += err * TWIN_TS;
            const real_T spd_cmd = opt->ff_gain * dw->prof_spd + kp_pos * err +
                                   opt->pos_ki * dw->pos_int +
                                   opt->pos_kd * (dw->prof_spd - dw->spd_fb);
            /* The profile moves inside its window; the correction may use the
             * margin up to the hard limit. */
            real_T spd_ref = spd_cmd;
            spd_ref = clamp_flagged(spd_ref, spd_lim.lo, spd_lim.hi, &DT_debug.spd_ref_max,
                                    &DT_debug.spd_ref_min);
            if (spd_ref != spd_cmd && (spd_cmd - spd_ref) * err > 0.0) {
                dw->pos_int = pos_int_prev;
            }
            blk->spd_cmd = spd_cmd;
            out.pos_ref = dw->prof_pos;
            out.spd_ref = spd_ref;
            t_ff = opt->ff_gain * TWIN_J_TOTAL * blk->prof_acc + opt->t_ff_motion;
            speed_loop = true;
            break;
        }

        case TWIN_MODE_IMPEDANCE: {
            real_T target = reference;
            target = clamp_flagged(target, pos_win.lo, pos_win.hi, &DT_debug.pos_ref_max,
                                   &DT_debug.pos_ref_min);
            blk->pos_target = target;
            t_cmd = finite_or_zero(DT_imp.K_stiff) * (target - dw->pos_fb) +
                    finite_or_zero(DT_imp.K_damp) * (opt->imp_spd - dw->spd_fb) +
                    opt->j_imp * opt->imp_acc + finite_or_zero(DT_imp.T_FF);
            out.pos_ref = target;
            out.spd_ref = opt->imp_spd;
            torque_loop = true;
            break;
        }

        case TWIN_MODE_OPEN_LOOP:
            open_loop = true;
            break;

        default:
            /* Calibration and every other code: currents regulated to zero. */
            break;
    }

    if (!speed_loop) {
        dw->prof_pos = dw->pos_fb;
        dw->prof_spd = dw->spd_fb;
    }

    if (speed_loop) {
        spd_err = out.spd_ref - dw->spd_fb;
        t_cmd = kp_spd * spd_err + (dw->spd_int + ki_spd * spd_err * TWIN_TS) + t_ff;
        torque_loop = true;
    }

    /* Without a speed loop the hard speed limits still hold: the torque is
     * cut back as the speed approaches them. */
    if (torque_loop && !speed_loop) {
        t_cmd = clamp(t_cmd, TWIN_SPEED_LIMIT_GAIN * (spd_lim.lo - dw->spd_fb),
                      TWIN_SPEED_LIMIT_GAIN * (spd_lim.hi - dw->spd_fb));
    }

    if (torque_loop) {
        out.t_ref = clamp(t_cmd, -t_max, t_max);
        if (fabs(t_cmd) > t_lim) {
            DT_debug.T_ref_max = true;
        }
        if (fabs(t_cmd) > i_lim * TWIN_KT_OUT) {
            DT_debug.i_max = true;
        }
        out.iq_ref = out.t_ref / TWIN_KT_OUT;
    }
    blk->T_cmd = t_cmd;

    /* Speed integrator: integrate unless that drives deeper into the limit;
     * outside the speed loop it follows the torque for a bumpless change. */
    if (speed_loop) {
        const bool wind_up = (t_cmd > t_max && spd_err > 0.0) || (t_cmd < -t_max && spd_err < 0.0);
        if (!wind_up) {
            dw->spd_int += ki_spd * spd_err * TWIN_TS;
        }
        dw->spd_int = clamp(dw->spd_int, -t_max, t_max);
    } else {
        dw->spd_int = out.t_ref;
    }
    dw->T_ref = out.t_ref;

    /* Current loop with back-EMF and cross-coupling feed-forward. */
    const real_T omega_e = TWIN_POLE_PAIRS * TWIN_GEAR_RATIO * dw->spd_fb;
    const real_T ff_d = -omega_e * TWIN_LS_H * dw->iq_fb;
    const real_T ff_q = omega_e * (TWIN_LS_H * dw->id_fb + TWIN_FLUX_WB);

    if (open_loop) {
        /* Voltage command on the q axis, clamped so that the steady current
         * stays inside the current limit. */
        const real_T emf = omega_e * TWIN_FLUX_WB;
        const real_T vq_cmd = clamp(reference, -TWIN_VMAX, TWIN_VMAX);
        out.vd = 0.0;
        out.vq = clamp(vq_cmd, emf - r_est * i_lim, emf + r_est * i_lim);
        out.vq = clamp(out.vq, -TWIN_VMAX, TWIN_VMAX);
        if (out.vq != vq_cmd) {
            DT_debug.i_max = true;
        }
        dw->id_int = clamp(out.vd - ff_d, -2.0 * TWIN_VMAX, 2.0 * TWIN_VMAX);
        dw->iq_int = clamp(out.vq - ff_q, -2.0 * TWIN_VMAX, 2.0 * TWIN_VMAX);
        return out;
    }

    const real_T ed = out.id_ref - dw->id_fb;
    const real_T eq = out.iq_ref - dw->iq_fb;
    real_T id_int = dw->id_int + ki_cur * ed * TWIN_TS;
    real_T iq_int = dw->iq_int + ki_cur * eq * TWIN_TS;
    const real_T vd = kp_cur * ed + id_int + ff_d;
    const real_T vq = kp_cur * eq + iq_int + ff_q;
    out.vd = clamp(vd, -TWIN_VMAX, TWIN_VMAX);
    const real_T vq_max = sqrt(TWIN_VMAX * TWIN_VMAX - out.vd * out.vd);
    out.vq = clamp(vq, -vq_max, vq_max);
    /* Back-calculation keeps the integrators at the voltage limit. */
    id_int -= vd - out.vd;
    iq_int -= vq - out.vq;
    dw->id_int = clamp(id_int, -2.0 * TWIN_VMAX, 2.0 * TWIN_VMAX);
    dw->iq_int = clamp(iq_int, -2.0 * TWIN_VMAX, 2.0 * TWIN_VMAX);
    return out;
}

/* ---- Plant --------------------------------------------------------------- */

typedef struct {
    real_T p_elec, p_cu, p_mec, p_inv, p_loss, p_load, t_gear, te;
} plant_averages;

static plant_averages integrate_plant(DW_DT_T *dw, const control_output *cmd, real_T load) {
    const real_T h = TWIN_TS / TWIN_SUBSTEPS;
    const real_T n = TWIN_GEAR_RATIO;
    const real_T vd = cmd->gates_on ? cmd->vd : 0.0;
    const real_T vq = cmd->gates_on ? cmd->vq : 0.0;
    plant_averages avg = {0};

    for (int k = 0; k < TWIN_SUBSTEPS; ++k) {
        const real_T r = winding_resistance(TWIN_T_AMBIENT_C + dw->dT_wind);
        const real_T omega_m = dw->omega_m;
        const real_T omega_e = TWIN_POLE_PAIRS * omega_m;

        /* dq electrics, backward Euler (the 2x2 system solved exactly). */
        real_T id = 0.0;
        real_T iq = 0.0;
        if (cmd->gates_on) {
            const real_T a = TWIN_LS_H / h + r;
            const real_T b = omega_e * TWIN_LS_H;
            const real_T rd = vd + TWIN_LS_H / h * dw->i_d;
            const real_T rq = vq - omega_e * TWIN_FLUX_WB + TWIN_LS_H / h * dw->i_q;
            const real_T det = a * a + b * b;
            id = (a * rd + b * rq) / det;
            iq = (a * rq - b * rd) / det;
        }
        /* With the gates open the freewheeling diodes empty the windings
         * within the step. */
        dw->i_d = id;
        dw->i_q = iq;

        const real_T te = 1.5 * TWIN_POLE_PAIRS * TWIN_FLUX_WB * iq;
        const real_T i_sq = id * id + iq * iq;
        avg.p_elec += 1.5 * (vd * id + vq * iq);
        avg.p_cu += 1.5 * r * i_sq;
        avg.p_mec += te * omega_m;
        if (cmd->gates_on) {
            avg.p_inv += 1.5 * TWIN_R_ON * i_sq + TWIN_K_SW * TWIN_VDC * sqrt(i_sq);
        }

        /* Output side: gear with load-dependent loss, viscous and Coulomb
         * friction (sign smoothed), load. Linearly implicit Euler. */
        const real_T w = omega_m / n;
        const real_T t_in = n * te;
        const real_T s = tanh(w / TWIN_FRICTION_VEL);
        const real_T sticky = (1.0 - TWIN_GEAR_EFF) * fabs(t_in) + TWIN_COULOMB;
        const real_T t_loss = sticky * s + TWIN_VISCOUS * w;
        const real_T damping = sticky / TWIN_FRICTION_VEL * (1.0 - s * s) + TWIN_VISCOUS;
        const real_T t_net = t_in - t_loss - load;
        const real_T w_new = w + h * t_net / (TWIN_J_TOTAL + h * damping);
        const real_T w_mid = 0.5 * (w + w_new);
        dw->theta_m += h * n * w_mid;
        dw->omega_m = n * w_new;
        avg.p_loss += t_loss * w_mid;
        avg.p_load += load * w_mid;
        avg.t_gear += t_in;
        avg.te += te;

        /* Winding temperature, first order to ambient. */
        dw->dT_wind += h * (1.5 * r * i_sq - dw->dT_wind / TWIN_R_TH) / TWIN_C_TH;
    }

    const real_T k = 1.0 / TWIN_SUBSTEPS;
    avg.p_elec *= k;
    avg.p_cu *= k;
    avg.p_mec *= k;
    avg.p_inv *= k;
    avg.p_loss *= k;
    avg.p_load *= k;
    avg.t_gear *= k;
    avg.te *= k;
    return avg;
}

/* ---- Outputs ------------------------------------------------------------- */

static void reset_outputs(void) {
    memset(&DT_debug, 0, sizeof DT_debug);
    memset(&DT_info, 0, sizeof DT_info);
    memset(&DT_meas, 0, sizeof DT_meas);
    memset(&DT_motor, 0, sizeof DT_motor);
    DT_info.temp_winding = TWIN_T_AMBIENT_C;
    DT_motor.m_pwr_dc = TWIN_P_LOGIC;
    DT_motor.m_i_dc = TWIN_P_LOGIC / TWIN_VDC;
}

/* ---- Entry points -------------------------------------------------------- */

void DT_initialize(RT_MODEL_DT_T *rtM) {
    if (rtM == NULL) {
        return;
    }
    if (rtM->blockIO != NULL) {
        memset(rtM->blockIO, 0, sizeof *rtM->blockIO);
    }
    if (rtM->dwork != NULL) {
        memset(rtM->dwork, 0, sizeof *rtM->dwork);
    }
    if (rtM->prevZCSigState != NULL) {
        memset(rtM->prevZCSigState, 0, sizeof *rtM->prevZCSigState);
        rtM->prevZCSigState->ResetPos_Trig_ZCE = TWIN_ZC_UNINITIALIZED;
    }
    reset_outputs();
}

void DT_step(RT_MODEL_DT_T *rtM) {
    if (rtM == NULL || rtM->blockIO == NULL || rtM->dwork == NULL || rtM->prevZCSigState == NULL) {
        return;
    }
    B_DT_T *blk = rtM->blockIO;
    DW_DT_T *dw = rtM->dwork;
    PrevZCX_DT_T *zc = rtM->prevZCSigState;

    /* A corrupted state restarts the plant at rest rather than spreading. */
    if (!dwork_is_finite(dw)) {
        memset(dw, 0, sizeof *dw);
    }

    const optional_inputs opt = read_optional_inputs();
    const real_T load = finite_or_zero(DT_inp.Load);

    /* Homing on either edge of ResetPos. */
    const uint8_T reset_now = DT_inp.ResetPos ? TWIN_ZC_HIGH : TWIN_ZC_LOW;
    if (zc->ResetPos_Trig_ZCE != TWIN_ZC_UNINITIALIZED && zc->ResetPos_Trig_ZCE != reset_now) {
        home_position(dw);
    }
    zc->ResetPos_Trig_ZCE = reset_now;

    memset(&DT_debug, 0, sizeof DT_debug);
    const control_output cmd = control(blk, dw, &opt);

    const real_T w_start = dw->omega_m / TWIN_GEAR_RATIO;
    const plant_averages avg = integrate_plant(dw, &cmd, load);
    const real_T w_end = dw->omega_m / TWIN_GEAR_RATIO;

    /* Sensors. The output encoder sees the gear's elastic twist under the
     * torque carried through the torque sensor. */
    const real_T acc = (w_end - w_start) / TWIN_TS;
    const real_T t_shaft = TWIN_J_OUT * acc + load;
    const real_T pos_int_raw = dw->theta_m / TWIN_GEAR_RATIO;
    const real_T pos_ext_raw = pos_int_raw - t_shaft / TWIN_GEAR_STIFFNESS;
    const real_T spd2_raw = (pos_ext_raw - dw->pos_ext_raw) / TWIN_TS;
    const real_T a_spd = lowpass_alpha(opt.spd_cutoff);
    const real_T a_cur = lowpass_alpha(opt.current_cutoff);
    dw->pos_ext_raw = pos_ext_raw;
    dw->acc_out = acc;
    dw->pos_fb = pos_int_raw - dw->home_int;
    dw->spd_fb += a_spd * (w_end - dw->spd_fb);
    dw->spd2_filt += a_spd * (spd2_raw - dw->spd2_filt);
    dw->id_fb += a_cur * (dw->i_d - dw->id_fb);
    dw->iq_fb += a_cur * (dw->i_q - dw->iq_fb);
    dw->v_d = cmd.gates_on ? cmd.vd : 0.0;
    dw->v_q = cmd.gates_on ? cmd.vq : 0.0;

    /* Power flow: bus = motor input + inverter losses + electronics. */
    const real_T p_dc = avg.p_elec + avg.p_inv + TWIN_P_LOGIC;

    blk->R_wind = winding_resistance(TWIN_T_AMBIENT_C + dw->dT_wind);
    blk->P_cu = avg.p_cu;
    blk->P_inv = avg.p_inv;
    blk->P_logic = TWIN_P_LOGIC;
    blk->P_loss_mech = avg.p_loss;
    blk->P_load = avg.p_load;
    blk->T_gear = avg.t_gear;
    blk->T_shaft = t_shaft;

    const real_T temp_c = TWIN_T_AMBIENT_C + dw->dT_wind;
    const real_T theta_e = TWIN_POLE_PAIRS * dw->theta_m;
    const real_T omega_e = TWIN_POLE_PAIRS * dw->omega_m;
    /* Terminal voltages: the applied ones, or the open-circuit back-EMF. */
    const real_T vd_term = cmd.gates_on ? cmd.vd : 0.0;
    const real_T vq_term = cmd.gates_on ? cmd.vq : omega_e * TWIN_FLUX_WB;

    DT_info.enable = cmd.gates_on ? 1.0 : 0.0;
    DT_info.temp_winding = temp_c;
    DT_info.T_fb = TWIN_KT_OUT * dw->iq_fb;
    DT_info.T_ref = cmd.t_ref;
    DT_info.id_fb = dw->id_fb;
    DT_info.id_ref = cmd.id_ref;
    DT_info.iq_fb = dw->iq_fb;
    DT_info.iq_ref = cmd.iq_ref;
    DT_info.pos_fb = dw->pos_fb;
    DT_info.pos_ref = cmd.pos_ref;
    DT_info.spd_fb = dw->spd_fb;
    DT_info.spd_ref = cmd.spd_ref;
    DT_info.vd_ref = cmd.vd;
    DT_info.vq_ref = cmd.vq;

    DT_meas.T = t_shaft + opt.t_adc;
    DT_meas.e_pos = wrap_angle(theta_e);
    DT_meas.pos = dw->pos_fb;
    DT_meas.pos2 = pos_ext_raw - dw->home_ext;
    DT_meas.spd = dw->spd_fb;
    DT_meas.spd2 = dw->spd2_filt;
    DT_meas.turn = turns_of(DT_meas.pos);
    DT_meas.turn2 = turns_of(DT_meas.pos2);

    DT_motor.m_Te = 1.5 * TWIN_POLE_PAIRS * TWIN_FLUX_WB * dw->i_q;
    DT_motor.m_Tl = load;
    DT_motor.m_acc = acc;
    DT_motor.m_id = dw->i_d;
    DT_motor.m_iq = dw->i_q;
    dq_to_abc(dw->i_d, dw->i_q, theta_e, &DT_motor.m_ia, &DT_motor.m_ib, &DT_motor.m_ic);
    DT_motor.m_vd = vd_term;
    DT_motor.m_vq = vq_term;
    dq_to_abc(vd_term, vq_term, theta_e, &DT_motor.m_va, &DT_motor.m_vb, &DT_motor.m_vc);
    DT_motor.m_pos1 = dw->theta_m;
    DT_motor.m_pos2 = pos_int_raw;
    DT_motor.m_spd1 = dw->omega_m;
    DT_motor.m_spd2 = w_end;
    DT_motor.m_pwr_elec = avg.p_elec;
    DT_motor.m_pwr_mec = avg.p_mec;
    DT_motor.m_pwr_dc = p_dc;
    DT_motor.m_i_dc = p_dc / TWIN_VDC;
    DT_motor.m_eff_elec = efficiency(avg.p_elec, p_dc);
    DT_motor.m_eff_mec = efficiency(avg.p_mec, avg.p_elec);

    /* Feedback limit flags. */
    const real_T i_lim = current_limit(temp_c);
    if (hypot(dw->i_d, dw->i_q) > 1.05 * i_lim + 0.1) {
        DT_debug.i_max = true;
    }
    if (!isnan(DT_lim.lim_T) && fabs(DT_info.T_fb) > 1.05 * fmax(DT_lim.lim_T, 0.0) + 0.1) {
        DT_debug.T_fb_max = true;
    }
    DT_debug.pos_fb_max = dw->pos_fb > DT_lim.lim_pos_max;
    DT_debug.pos_fb_min = dw->pos_fb < DT_lim.lim_pos_min;
    DT_debug.spd_fb_max = dw->spd_fb > DT_lim.lim_spd_max || dw->spd_fb < DT_lim.lim_spd_min;
}

void DT_terminate(RT_MODEL_DT_T *rtM) {
    /* Nothing is held beyond the record's blocks and the static structures;
     * the outputs keep their last values for inspection. */
    (void)rtM;
}
