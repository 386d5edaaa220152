/*
 * Reference digital twin of a 48 V servo actuator: C interface.
 *
 * The structure layouts are written once, as field lists, and expanded both
 * into the C declarations below and (by tools/twin_gen.c) into the ctypes
 * bindings file, so the two can never drift apart.
 *
 * Two variants are built from the same source:
 *   TWIN_FULL=1  every optional item: extra input/gain fields, the global
 *                `Filter`, `get_sim_time_step_s`, `MOTOR_MODEL` and
 *                `SUBMODULE_COMMITS`;
 *   TWIN_FULL=0  the required interface only.
 */
#ifndef VLX_TWIN_MODEL_H
#define VLX_TWIN_MODEL_H

#include <stdbool.h>
#include <stdint.h>

#ifndef TWIN_FULL
#define TWIN_FULL 1
#endif

#if defined(_WIN32)
#define TWIN_EXPORT __declspec(dllexport)
#else
#define TWIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef double real_T;
typedef bool boolean_T;
typedef int32_t int32_T;
typedef uint8_t uint8_T;

/*
 * Field lists. F(type, name) is always present; O(type, name) only in the
 * full variant. Units: rad, rad/s, rad/s^2, N*m, A, V, W, degC, Hz, s.
 */

/* Model inputs (`inp`). */
#define TWIN_INPORTS_FIELDS(F, O)                                               \
    F(real_T, Reference)          /* setpoint of the active mode            */  \
    F(real_T, Load)               /* external load torque at the output, N*m */ \
    O(real_T, T_ADC)              /* torque-sensor offset, N*m               */ \
    O(real_T, ref_ff_torque)      /* torque feed-forward (speed/position)   */  \
    O(real_T, ref_impedance_spd)  /* impedance speed reference, rad/s       */  \
    O(real_T, ref_impedance_acel) /* impedance acceleration ref, rad/s^2    */  \
    F(int32_T, ControlType)       /* 3 open loop, 5 torque, 6 speed,            \
                                     7 position, 8 impedance, else zero A   */  \
    F(boolean_T, Enable)          /* inverter on                            */  \
    F(boolean_T, ResetPos)        /* homing on either edge                  */

/* Impedance controller (`imp`). */
#define TWIN_IMPEDANCE_FIELDS(F, O)    \
    F(real_T, K_stiff) /* N*m/rad   */ \
    F(real_T, K_damp)  /* N*m*s/rad */ \
    F(real_T, T_FF)    /* N*m       */ \
    O(real_T, J_imp)   /* kg*m^2, multiplies ref_impedance_acel */

/* Controller gains (`pid`). One current pair serves both d and q axes. */
#define TWIN_PID_FIELDS(F, O)                 \
    F(real_T, pos_Kp)  /* (rad/s)/rad      */ \
    O(real_T, pos_Ki)  /* (rad/s)/(rad*s)  */ \
    O(real_T, pos_Kd)  /* (rad/s)/(rad/s)  */ \
    F(real_T, spd_Kp)  /* N*m/(rad/s)      */ \
    F(real_T, spd_Ki)  /* N*m/rad          */ \
    F(real_T, id_Kp)   /* V/A              */ \
    F(real_T, id_Ki)   /* V/(A*s)          */ \
    O(real_T, FF_gain) /* profile speed and acceleration feed-forward */

/* Limit flags (`debug`), recomputed every step. */
#define TWIN_DEBUG_FIELDS(F, O) \
    F(boolean_T, T_fb_max)      \
    F(boolean_T, T_ref_max)     \
    F(boolean_T, i_max)         \
    F(boolean_T, pos_fb_max)    \
    F(boolean_T, pos_fb_min)    \
    F(boolean_T, pos_ref_max)   \
    F(boolean_T, pos_ref_min)   \
    F(boolean_T, spd_fb_max)    \
    F(boolean_T, spd_ref_max)   \
    F(boolean_T, spd_ref_min)

/* Controller signals (`info`); output-side units. */
#define TWIN_INFO_FIELDS(F, O)                             \
    F(real_T, enable)       /* 1.0 inverter on, 0.0 off */ \
    F(real_T, temp_winding) /* degC */                     \
    F(real_T, T_fb)                                        \
    F(real_T, T_ref)                                       \
    F(real_T, id_fb)                                       \
    F(real_T, id_ref)                                      \
    F(real_T, iq_fb)                                       \
    F(real_T, iq_ref)                                      \
    F(real_T, pos_fb)                                      \
    F(real_T, pos_ref)                                     \
    F(real_T, spd_fb)                                      \
    F(real_T, spd_ref)                                     \
    F(real_T, vd_ref)                                      \
    F(real_T, vq_ref)

/* Limits (`lim`): hard limits and motion-profile window. */
#define TWIN_LIMITS_FIELDS(F, O) \
    F(real_T, lim_T)             \
    F(real_T, lim_pos_max)       \
    F(real_T, lim_pos_min)       \
    F(real_T, lim_spd_max)       \
    F(real_T, lim_spd_min)       \
    F(real_T, prof_pos_max)      \
    F(real_T, prof_pos_min)      \
    F(real_T, prof_spd_max)      \
    F(real_T, prof_spd_min)

/* Measurements (`meas`): homed output-side sensor values. */
#define TWIN_MEAS_FIELDS(F, O)                                     \
    F(real_T, T)     /* torque sensor at the output flange, N*m */ \
    F(real_T, e_pos) /* electrical angle, [0, 2*pi) */             \
    F(real_T, pos)   /* output position, motor-side encoder */     \
    F(real_T, pos2)  /* output position, output-side encoder */    \
    F(real_T, spd)                                                 \
    F(real_T, spd2)                                                \
    F(int32_T, turn)                                               \
    F(int32_T, turn2)

/* Motor model (`motor`): plant signals, step averages for powers. */
#define TWIN_MOTOR_FIELDS(F, O)                                          \
    F(real_T, m_Te)       /* electromagnetic torque at the rotor, N*m */ \
    F(real_T, m_Tl)       /* load torque at the output, N*m */           \
    F(real_T, m_acc)      /* output acceleration, rad/s^2 */             \
    F(real_T, m_eff_elec) /* inverter efficiency, 0..1 */                \
    F(real_T, m_eff_mec)  /* motor efficiency, 0..1 */                   \
    F(real_T, m_i_dc)     /* bus current, A */                           \
    F(real_T, m_ia)                                                      \
    F(real_T, m_ib)                                                      \
    F(real_T, m_ic)                                                      \
    F(real_T, m_id)                                                      \
    F(real_T, m_iq)                                                      \
    F(real_T, m_pos1)     /* rotor angle, rad (not homed) */             \
    F(real_T, m_pos2)     /* output angle, rad (not homed) */            \
    F(real_T, m_pwr_dc)   /* bus power, W */                             \
    F(real_T, m_pwr_elec) /* three-phase power into the motor, W */      \
    F(real_T, m_pwr_mec)  /* air-gap mechanical power, W */              \
    F(real_T, m_spd1)     /* rotor speed, rad/s */                       \
    F(real_T, m_spd2)     /* output speed, rad/s */                      \
    F(real_T, m_va)                                                      \
    F(real_T, m_vb)                                                      \
    F(real_T, m_vc)                                                      \
    F(real_T, m_vd)                                                      \
    F(real_T, m_vq)

/* Feedback filter cut-offs (global `Filter`, full variant), Hz; 0 = off. */
#define TWIN_FILTER_FIELDS(F, O) \
    F(real_T, spd_cutoff)        \
    F(real_T, current_cutoff)

/* Block signals of the last step (step averages where marked). */
#define TWIN_BLOCKIO_FIELDS(F, O)                                         \
    F(real_T, T_cmd)       /* torque command before limits, N*m        */ \
    F(real_T, T_limit)     /* torque limit in force, N*m               */ \
    F(real_T, i_limit)     /* current limit in force (derated), A      */ \
    F(real_T, spd_cmd)     /* speed command before limits, rad/s       */ \
    F(real_T, pos_target)  /* position target after limits, rad        */ \
    F(real_T, prof_acc)    /* profile acceleration, rad/s^2            */ \
    F(real_T, R_wind)      /* winding resistance, ohm                  */ \
    F(real_T, P_cu)        /* copper loss, W (avg)                     */ \
    F(real_T, P_inv)       /* inverter loss, W (avg)                   */ \
    F(real_T, P_logic)     /* electronics supply, W (avg)              */ \
    F(real_T, P_loss_mech) /* friction and gear loss, W (avg)          */ \
    F(real_T, P_load)      /* power into the load, W (avg)             */ \
    F(real_T, T_gear)      /* ideal gear output torque, N*m (avg)      */ \
    F(real_T, T_shaft)     /* torque through the sensor, N*m           */

/* Model states. */
#define TWIN_DWORK_FIELDS(F, O)                                         \
    F(real_T, theta_m) /* rotor angle, rad                        */    \
    F(real_T, omega_m) /* rotor speed, rad/s                      */    \
    F(real_T, i_d)                                                      \
    F(real_T, i_q)                                                      \
    F(real_T, dT_wind) /* winding temperature above ambient, K   */     \
    F(real_T, v_d)     /* voltages applied during the last step  */     \
    F(real_T, v_q)                                                      \
    F(real_T, pos_fb) /* homed output position (controller)     */      \
    F(real_T, spd_fb) /* filtered output speed                  */      \
    F(real_T, id_fb)  /* filtered currents                      */      \
    F(real_T, iq_fb)                                                    \
    F(real_T, spd2_filt)                                                \
    F(real_T, pos_ext_raw) /* output-side encoder, not homed         */ \
    F(real_T, home_int)    /* homing offsets, output rad             */ \
    F(real_T, home_ext)                                                 \
    F(real_T, prof_pos) /* motion profile state                   */    \
    F(real_T, prof_spd)                                                 \
    F(real_T, spd_int) /* speed PI integrator, N*m               */     \
    F(real_T, pos_int) /* position integrator, rad*s             */     \
    F(real_T, id_int)  /* current PI integrators, V              */     \
    F(real_T, iq_int)                                                   \
    F(real_T, T_ref)   /* last torque reference, N*m             */     \
    F(real_T, acc_out) /* last output acceleration, rad/s^2      */

/* Previous zero-crossing signal states. */
#define TWIN_PREVZCX_FIELDS(F, O) F(uint8_T, ResetPos_Trig_ZCE)

/* ---- C declarations ---------------------------------------------------- */

#define TWIN_DECLARE_FIELD(type, name) type name;
#if TWIN_FULL
#define TWIN_DECLARE_OPTIONAL(type, name) type name;
#else
#define TWIN_DECLARE_OPTIONAL(type, name)
#endif
#define TWIN_STRUCT(fields)                               \
    struct {                                              \
        fields(TWIN_DECLARE_FIELD, TWIN_DECLARE_OPTIONAL) \
    }

typedef TWIN_STRUCT(TWIN_INPORTS_FIELDS) Inports_type;
typedef TWIN_STRUCT(TWIN_IMPEDANCE_FIELDS) Impedance_type;
typedef TWIN_STRUCT(TWIN_PID_FIELDS) PID_type;
typedef TWIN_STRUCT(TWIN_DEBUG_FIELDS) Debug_type;
typedef TWIN_STRUCT(TWIN_INFO_FIELDS) Info_type;
typedef TWIN_STRUCT(TWIN_LIMITS_FIELDS) Limits_type;
typedef TWIN_STRUCT(TWIN_MEAS_FIELDS) Meas_type;
typedef TWIN_STRUCT(TWIN_MOTOR_FIELDS) Motor_type;
typedef TWIN_STRUCT(TWIN_FILTER_FIELDS) Filter_type;
typedef TWIN_STRUCT(TWIN_BLOCKIO_FIELDS) B_DT_T;
typedef TWIN_STRUCT(TWIN_DWORK_FIELDS) DW_DT_T;
typedef TWIN_STRUCT(TWIN_PREVZCX_FIELDS) PrevZCX_DT_T;

/* The model record: the caller owns the three blocks and the error buffer. */
typedef struct tag_RTM_DT_T {
    const char *errorStatus;
    B_DT_T *blockIO;
    PrevZCX_DT_T *prevZCSigState;
    DW_DT_T *dwork;
} RT_MODEL_DT_T;

/* Zero-crossing states kept in PrevZCX_DT_T. */
#define TWIN_ZC_LOW 0U
#define TWIN_ZC_HIGH 1U
#define TWIN_ZC_UNINITIALIZED 3U

/* Control-type codes. */
#define TWIN_MODE_OPEN_LOOP 3
#define TWIN_MODE_TORQUE 5
#define TWIN_MODE_SPEED 6
#define TWIN_MODE_POSITION 7
#define TWIN_MODE_IMPEDANCE 8

/* ---- Exports ------------------------------------------------------------ */

TWIN_EXPORT Impedance_type *get_impedance_ptr(void);
TWIN_EXPORT PID_type *get_pid_ptr(void);
TWIN_EXPORT Debug_type *get_debug_ptr(void);
TWIN_EXPORT Info_type *get_info_ptr(void);
TWIN_EXPORT Inports_type *get_inports_ptr(void);
TWIN_EXPORT Limits_type *get_lim_ptr(void);
TWIN_EXPORT Meas_type *get_meas_ptr(void);
TWIN_EXPORT Motor_type *get_motor_ptr(void);

TWIN_EXPORT void DT_initialize(RT_MODEL_DT_T *rtM);
TWIN_EXPORT void DT_step(RT_MODEL_DT_T *rtM);
TWIN_EXPORT void DT_terminate(RT_MODEL_DT_T *rtM);

#if TWIN_FULL
/* Texts are zero-padded to TWIN_TEXT_SIZE so a fixed-size read stays inside. */
#define TWIN_TEXT_SIZE 1024
TWIN_EXPORT real_T get_sim_time_step_s(void);
TWIN_EXPORT extern Filter_type Filter;
TWIN_EXPORT extern char MOTOR_MODEL[TWIN_TEXT_SIZE];
TWIN_EXPORT extern char SUBMODULE_COMMITS[TWIN_TEXT_SIZE];
#endif

#ifdef __cplusplus
}
#endif

#endif /* VLX_TWIN_MODEL_H */
