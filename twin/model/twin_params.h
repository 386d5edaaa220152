/*
 * Parameters of the reference actuator: a 14-pole-pair surface PMSM on a
 * 48 V bus driving a 36:1 two-stage planetary gearbox, about 30 N*m peak and
 * 260 rpm at the output. Shared by the model, the catalogue generator and the
 * tests, so the catalogue figures always match what is simulated.
 */
#ifndef VLX_TWIN_PARAMS_H
#define VLX_TWIN_PARAMS_H

#define TWIN_PI 3.14159265358979323846
#define TWIN_TWO_PI 6.28318530717958647692
#define TWIN_SQRT3 1.73205080756887729353

/* Time base. */
#define TWIN_TS 5e-05   /* s per model step (20 kHz)            */
#define TWIN_SUBSTEPS 4 /* plant integration steps per model step */

/* Motor electrics (amplitude-invariant dq frame, Ld = Lq). */
#define TWIN_POLE_PAIRS 14.0
#define TWIN_FLUX_WB 0.0019 /* permanent-magnet flux linkage         */
#define TWIN_RS_OHM 0.12    /* phase resistance at TWIN_RS_REF_C     */
#define TWIN_RS_REF_C 25.0
#define TWIN_RS_ALPHA 0.00393                          /* copper, 1/K                           */
#define TWIN_LS_H 80e-06                               /* phase inductance                      */
#define TWIN_KT (1.5 * TWIN_POLE_PAIRS * TWIN_FLUX_WB) /* N*m/A at rotor  */

/* Gearbox and mechanics (inertias reflected to the output). */
#define TWIN_GEAR_RATIO 36.0
#define TWIN_GEAR_EFF 0.90
#define TWIN_J_ROTOR 3.0e-05 /* rotor and first stage, kg*m^2 at rotor */
#define TWIN_J_OUT 0.002     /* output flange, behind the torque sensor */
#define TWIN_J_TOTAL (TWIN_J_ROTOR * TWIN_GEAR_RATIO * TWIN_GEAR_RATIO + TWIN_J_OUT)
#define TWIN_VISCOUS 0.05          /* N*m*s/rad at the output               */
#define TWIN_COULOMB 0.30          /* N*m at the output                     */
#define TWIN_FRICTION_VEL 0.02     /* rad/s, smoothing of the friction sign  */
#define TWIN_GEAR_STIFFNESS 8000.0 /* N*m/rad, seen by the output encoder */

/* Output torque per ampere of the ideal gear: the controller's torque
 * constant. Moving, the gear delivers TWIN_GEAR_EFF of it. */
#define TWIN_KT_OUT (TWIN_KT * TWIN_GEAR_RATIO)

/* Inverter and supply. */
#define TWIN_VDC 48.0
#define TWIN_VMAX (0.95 * TWIN_VDC / TWIN_SQRT3) /* dq voltage amplitude  */
#define TWIN_I_MAX 30.0                          /* hardware current limit, A amplitude   */
#define TWIN_R_ON 0.010                          /* conduction loss resistance, ohm       */
#define TWIN_K_SW 0.004                          /* switching loss, W per (V*A)           */
#define TWIN_P_LOGIC 1.5                         /* electronics, always on, W             */

/* Thermal model of the winding and current derating. */
#define TWIN_T_AMBIENT_C 25.0
#define TWIN_R_TH 3.5           /* K/W winding to ambient                */
#define TWIN_C_TH 85.0          /* J/K (about 300 s time constant)       */
#define TWIN_T_SAFE_C 100.0     /* derating starts                       */
#define TWIN_T_CRITICAL_C 120.0 /* no current left                       */

/* Motion profile. */
#define TWIN_PROFILE_ACC 300.0 /* rad/s^2                               */

/* Torque cut-back near the speed limits in torque and impedance modes. */
#define TWIN_SPEED_LIMIT_GAIN 8.0 /* N*m per rad/s                       */

/* Default gains (tuned for the plant above). */
#define TWIN_DEFAULT_ID_KP 0.40 /* ~800 Hz current loop   */
#define TWIN_DEFAULT_ID_KI 600.0
#define TWIN_DEFAULT_SPD_KP 8.0 /* ~30 Hz speed loop      */
#define TWIN_DEFAULT_SPD_KI 150.0
#define TWIN_DEFAULT_POS_KP 30.0
#define TWIN_DEFAULT_POS_KI 0.0
#define TWIN_DEFAULT_POS_KD 0.0
#define TWIN_DEFAULT_FF_GAIN 1.0
#define TWIN_DEFAULT_K_STIFF 20.0
#define TWIN_DEFAULT_K_DAMP 1.0
#define TWIN_DEFAULT_SPD_CUTOFF_HZ 500.0
#define TWIN_DEFAULT_CURRENT_CUTOFF_HZ 5000.0

/* Default limits. */
#define TWIN_DEFAULT_LIM_T 34.0                /* ideal-gear torque, about 23.7 A */
#define TWIN_DEFAULT_LIM_POS 628.3185307179586 /* 100 output turns */
#define TWIN_DEFAULT_LIM_SPD 27.0
#define TWIN_DEFAULT_PROF_POS 628.3185307179586
#define TWIN_DEFAULT_PROF_SPD 22.0

/* Datasheet figures for the catalogue (checked against the model by tests). */
#define TWIN_RATED_TORQUE_NM 10.0
#define TWIN_RATED_SPEED_RPM 200.0
#define TWIN_RATED_CURRENT_A 8.8
#define TWIN_PEAK_TORQUE_NM 30.0 /* delivered at the output while moving */
#define TWIN_PEAK_CURRENT_A 23.4
#define TWIN_MAX_SPEED_RPM 260.0
#define TWIN_STALL_TORQUE_NM 34.0 /* held at standstill: the torque limit */
#define TWIN_STALL_CURRENT_A 23.7

#endif /* VLX_TWIN_PARAMS_H */
