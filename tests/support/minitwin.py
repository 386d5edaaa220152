"""A tiny digital twin for tests: a C model compiled with `cc` and its bindings file.

The model has the structures, getters and lifecycle functions a generated twin
has, plus counters that tests read from the loaded copy:

- ``mt_init_calls``, ``mt_step_calls``, ``mt_term_calls``: calls of DT_initialize,
  DT_step and DT_terminate since the copy was loaded;
- ``mt_calib_steps``: steps run with Enable true and ControlType 1;
- ``mt_reset_steps``: steps run with ResetPos true;
- ``mt_sigint_at``: when positive, DT_step raises SIGINT at that step count.

``float_inputs`` makes ``Reference``, ``Load`` and ``ref_impedance_spd`` C floats
and ``ref_impedance_acel`` a C bool (the other field writers of the native path).
``optional`` adds the optional fields (inports ``ref_ff_torque``,
``ref_impedance_spd``, ``ref_impedance_acel``, ``imp.J_imp``, ``pid.FF_gain``);
``filter`` is "both", "spd" or None for the exported ``Filter`` global;
``time_step`` exports ``get_sim_time_step_s``; ``motor_model``/``commits``
export the build texts (None: not exported); ``extra_c`` is appended.
"""

from __future__ import annotations

import ctypes
import hashlib
import shutil
import subprocess
from pathlib import Path

C_SOURCE = r"""
#include <math.h>
#include <signal.h>
#include <stdbool.h>
#include <string.h>

typedef struct { double K_stiff; double K_damp; double T_FF;
#ifdef MT_OPTIONAL
  double J_imp;
#endif
} ImpT;
typedef struct { double pos_Kp; double spd_Kp; double spd_Ki; double id_Kp; double id_Ki;
#ifdef MT_OPTIONAL
  double FF_gain;
#endif
} PidT;
typedef struct { bool pos_fb_max; bool spd_fb_max; } DebugT;
typedef struct { double pos_fb; double spd_fb; double T_ref; bool enable; } InfoT;
#ifdef MT_FLOAT_INPUTS
typedef float real_in; typedef bool flag_in;
#else
typedef double real_in; typedef double flag_in;
#endif
typedef struct { bool Enable; bool ResetPos; unsigned char ControlType; real_in Reference; real_in Load;
#ifdef MT_OPTIONAL
  double ref_ff_torque; real_in ref_impedance_spd; flag_in ref_impedance_acel;
#endif
} InT;
typedef struct { double lim_T; double lim_spd_max; } LimT;
typedef struct { double pos; double spd; double T; int turn; } MeasT;
typedef struct { double m_Te; double m_Tl; } MotorT;
typedef struct { double u; double x[3]; } B_DT_T;
typedef struct { double integ; long long n; } DW_DT_T;
typedef struct { unsigned char zc; } PrevZCX_DT_T;
typedef struct { const char *errorStatus; B_DT_T *blockIO; PrevZCX_DT_T *prevZCSigState; DW_DT_T *dwork; } RT_MODEL_DT_T;

static ImpT imp = {100.0, 2.0, 0.0
#ifdef MT_OPTIONAL
  , 0.001
#endif
};
static PidT pid = {20.0, 0.5, 4.0, 1.5, 300.0
#ifdef MT_OPTIONAL
  , 0.75
#endif
};
static DebugT dbg;
static InfoT info;
static InT inp;
static LimT lim = {5.0, 30.0};
static MeasT meas;
static MotorT motor;

#if MT_FILTER == 2
typedef struct { double spd_cutoff; double current_cutoff; } FilterT;
FilterT Filter = {500.0, 2000.0};
#elif MT_FILTER == 1
typedef struct { double spd_cutoff; } FilterT;
FilterT Filter = {500.0};
#endif

long long mt_init_calls, mt_step_calls, mt_term_calls, mt_calib_steps, mt_reset_steps;
long long mt_sigint_at = -1;

ImpT *get_impedance_ptr(void) { return &imp; }
PidT *get_pid_ptr(void) { return &pid; }
DebugT *get_debug_ptr(void) { return &dbg; }
InfoT *get_info_ptr(void) { return &info; }
InT *get_inports_ptr(void) { return &inp; }
LimT *get_lim_ptr(void) { return &lim; }
MeasT *get_meas_ptr(void) { return &meas; }
MotorT *get_motor_ptr(void) { return &motor; }
int mt_version(void) { return 3; }

void DT_initialize(RT_MODEL_DT_T *m) {
  mt_init_calls++;
  memset(&meas, 0, sizeof meas);
  memset(&info, 0, sizeof info);
  memset(m->dwork, 0, sizeof *m->dwork);
  memset(m->blockIO, 0, sizeof *m->blockIO);
}

void DT_step(RT_MODEL_DT_T *m) {
  const double dt = 5e-05;
  mt_step_calls++;
  if (mt_sigint_at > 0 && mt_step_calls == mt_sigint_at) raise(SIGINT);
  if (inp.Enable && inp.ControlType == 1) mt_calib_steps++;
  if (inp.ResetPos) { mt_reset_steps++; meas.pos = 0.0; meas.turn = 0; }
  double u = inp.Enable ? pid.spd_Kp * (inp.Reference - meas.spd) + pid.spd_Ki * m->dwork->integ : 0.0;
  u += 0.5 * inp.Load + imp.T_FF * 0.01 + 0.001 * inp.ControlType;
#ifdef MT_OPTIONAL
  u += 0.25 * inp.ref_ff_torque + 0.125 * inp.ref_impedance_spd + 0.0625 * inp.ref_impedance_acel;
#endif
  m->dwork->integ += (inp.Reference - meas.spd) * dt;
  m->dwork->n++;
  meas.spd += (u - 0.01 * meas.spd) * dt + sin(m->dwork->integ) * 1e-6;
  meas.pos += meas.spd * dt;
  meas.T = u;
  m->blockIO->u = u;
  m->blockIO->x[m->dwork->n % 3] = meas.pos;
  info.T_ref = u; info.spd_fb = meas.spd; info.pos_fb = meas.pos; info.enable = inp.Enable;
  motor.m_Te = u; motor.m_Tl = inp.Load;
}

void DT_terminate(RT_MODEL_DT_T *m) { (void)m; mt_term_calls++; }

#ifdef MT_TIME_STEP
double get_sim_time_step_s(void) { return MT_TIME_STEP; }
#endif
"""

BINDINGS = '''\
import ctypes
import os

_orig = ctypes.CDLL(os.path.join(os.path.dirname(os.path.abspath(__file__)), {libname!r}))


class ImpT(ctypes.Structure):
    _fields_ = [("K_stiff", ctypes.c_double), ("K_damp", ctypes.c_double), ("T_FF", ctypes.c_double)]{imp_opt}


class PidT(ctypes.Structure):
    _fields_ = [("pos_Kp", ctypes.c_double), ("spd_Kp", ctypes.c_double), ("spd_Ki", ctypes.c_double),
                ("id_Kp", ctypes.c_double), ("id_Ki", ctypes.c_double)]{pid_opt}


class DebugT(ctypes.Structure):
    _fields_ = [("pos_fb_max", ctypes.c_bool), ("spd_fb_max", ctypes.c_bool)]


class InfoT(ctypes.Structure):
    _fields_ = [("pos_fb", ctypes.c_double), ("spd_fb", ctypes.c_double), ("T_ref", ctypes.c_double),
                ("enable", ctypes.c_bool)]


class InT(ctypes.Structure):
    _fields_ = [("Enable", ctypes.c_bool), ("ResetPos", ctypes.c_bool), ("ControlType", ctypes.c_uint8),
                ("Reference", ctypes.{real}), ("Load", ctypes.{real})]{inp_opt}


class LimT(ctypes.Structure):
    _fields_ = [("lim_T", ctypes.c_double), ("lim_spd_max", ctypes.c_double)]


class MeasT(ctypes.Structure):
    _fields_ = [("pos", ctypes.c_double), ("spd", ctypes.c_double), ("T", ctypes.c_double), ("turn", ctypes.c_int)]


class MotorT(ctypes.Structure):
    _fields_ = [("m_Te", ctypes.c_double), ("m_Tl", ctypes.c_double)]


class B_DT_T(ctypes.Structure):
    _fields_ = [("u", ctypes.c_double), ("x", ctypes.c_double * 3)]


class DW_DT_T(ctypes.Structure):
    _fields_ = [("integ", ctypes.c_double), ("n", ctypes.c_longlong)]


class PrevZCX_DT_T(ctypes.Structure):
    _fields_ = [("zc", ctypes.c_uint8)]


class RT_MODEL_DT_T(ctypes.Structure):
    _fields_ = [("errorStatus", ctypes.POINTER(ctypes.c_char)), ("blockIO", ctypes.POINTER(B_DT_T)),
                ("prevZCSigState", ctypes.POINTER(PrevZCX_DT_T)), ("dwork", ctypes.POINTER(DW_DT_T))]

{filter_type}
def _fn(name, restype, argtypes):
    f = getattr(_orig, name)
    f.restype = restype
    f.argtypes = argtypes
    return f


get_impedance_ptr = _fn("get_impedance_ptr", ctypes.POINTER(ImpT), [])
get_pid_ptr = _fn("get_pid_ptr", ctypes.POINTER(PidT), [])
get_debug_ptr = _fn("get_debug_ptr", ctypes.POINTER(DebugT), [])
get_info_ptr = _fn("get_info_ptr", ctypes.POINTER(InfoT), [])
get_inports_ptr = _fn("get_inports_ptr", ctypes.POINTER(InT), [])
get_lim_ptr = _fn("get_lim_ptr", ctypes.POINTER(LimT), [])
get_meas_ptr = _fn("get_meas_ptr", ctypes.POINTER(MeasT), [])
get_motor_ptr = _fn("get_motor_ptr", ctypes.POINTER(MotorT), [])
DT_initialize = _fn("DT_initialize", None, [ctypes.POINTER(RT_MODEL_DT_T)])
DT_step = _fn("DT_step", None, [ctypes.POINTER(RT_MODEL_DT_T)])
DT_terminate = _fn("DT_terminate", None, [ctypes.POINTER(RT_MODEL_DT_T)])
mt_version = _fn("mt_version", ctypes.c_int, [])
libc_labs = ctypes.CDLL(None).labs
libc_labs.restype = ctypes.c_long
libc_labs.argtypes = [ctypes.c_long]

# The functions as the bindings made them, before any re-binding.
ORIGINALS = dict(get_pid_ptr=get_pid_ptr, mt_version=mt_version, libc_labs=libc_labs)
{extra}
'''

_FILTER_TYPES = {
    "both": [("spd_cutoff", "ctypes.c_double"), ("current_cutoff", "ctypes.c_double")],
    "spd": [("spd_cutoff", "ctypes.c_double")],
}

_BUILT: dict = {}  # compiled once per process and variant

_COUNTERS = ("mt_init_calls", "mt_step_calls", "mt_term_calls", "mt_calib_steps", "mt_reset_steps")


def _c_text(value: bytes) -> str:
    return '"' + "".join(f"\\x{b:02x}" if b < 32 or b > 126 or b in b'"\\?' else chr(b) for b in value) + '"'


def build_library(directory, *, optional=True, filter="both", time_step=None, motor_model=b"MT-1",
                  commits=b"twin 1a2b3c", extra_c="", name="libminitwin.so", float_inputs=False) -> Path:
    """Compiles the model into directory/name and returns its path."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    source = C_SOURCE
    for symbol, text in (("MOTOR_MODEL", motor_model), ("SUBMODULE_COMMITS", commits)):
        if text is not None:
            source += f"const char {symbol}[] = {_c_text(text)};\n"
    source += extra_c
    flags = [f"-DMT_FILTER={ {'both': 2, 'spd': 1, None: 0}[filter] }"]
    if optional:
        flags.append("-DMT_OPTIONAL")
    if float_inputs:
        flags.append("-DMT_FLOAT_INPUTS")
    if time_step is not None:
        flags.append(f"-DMT_TIME_STEP={time_step!r}")
    key = hashlib.sha256((source + " ".join(flags)).encode()).hexdigest()[:16]
    out = directory / name
    built = _BUILT.get(key)
    if built is not None and built.exists():
        shutil.copy2(built, out)
        return out
    src = directory / f"minitwin_{key}.c"
    src.write_text(source)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", *flags, "-o", str(out), str(src), "-lm"], check=True)
    _BUILT[key] = out
    return out


def write_bindings(directory, library, *, optional=True, filter_type="both", extra="",
                   name="bindings_minitwin.py", float_inputs=False) -> Path:
    """Writes a bindings file for a library built by build_library.

    filter_type: "both", "spd" or None, the fields of the bindings' Filter_type
    class (None: no Filter_type). extra: Python text appended to the file.
    """
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    opt = optional
    filter_text = ""
    if filter_type is not None:
        fields = ", ".join(f"({n!r}, {t})" for n, t in _FILTER_TYPES[filter_type])
        filter_text = f"class Filter_type(ctypes.Structure):\n    _fields_ = [{fields}]\n\n"
    text = BINDINGS.format(
        libname=Path(library).name if Path(library).parent == directory else str(Path(library).resolve()),
        imp_opt=' + [("J_imp", ctypes.c_double)]' if opt else "",
        pid_opt=' + [("FF_gain", ctypes.c_double)]' if opt else "",
        real="c_float" if float_inputs else "c_double",
        inp_opt=(' + [("ref_ff_torque", ctypes.c_double), ("ref_impedance_spd", ctypes.{}),'
                 ' ("ref_impedance_acel", ctypes.{})]').format(*(("c_float", "c_bool") if float_inputs
                                                                  else ("c_double", "c_double"))) if opt else "",
        filter_type=filter_text,
        extra=extra,
    )
    path = directory / name
    path.write_text(text)
    return path


def make_twin(directory, *, optional=True, filter="both", filter_type="both", time_step=None,
              motor_model=b"MT-1", commits=b"twin 1a2b3c", extra_c="", extra_py="", float_inputs=False):
    """Library and bindings side by side in directory; returns (library, bindings) as text."""
    lib = build_library(directory, optional=optional, filter=filter, time_step=time_step,
                        motor_model=motor_model, commits=commits, extra_c=extra_c, float_inputs=float_inputs)
    bindings = write_bindings(directory, lib, optional=optional, filter_type=filter_type, extra=extra_py,
                              float_inputs=float_inputs)
    return str(lib), str(bindings)


def counters(wrapper) -> dict:
    """The model's call counters, read from the wrapper's private copy."""
    dll = wrapper._lib._dll
    return {n: ctypes.c_longlong.in_dll(dll, n).value for n in _COUNTERS}


def set_counter(wrapper, name, value):
    ctypes.c_longlong.in_dll(wrapper._lib._dll, name).value = value


def model_state(wrapper) -> bytes:
    """Every byte of the model's state that the wrapper can see."""
    parts = [bytes(getattr(wrapper, v)) for v in ("imp", "pid", "debug", "info", "inp", "lim", "meas", "motor")]
    m = wrapper.model
    parts += [bytes(m.blockIO.contents), bytes(m.dwork.contents), bytes(m.prevZCSigState.contents)]
    if wrapper.filter is not None:
        parts.append(bytes(wrapper.filter))
    return b"".join(parts)


def have_cc() -> bool:
    return shutil.which("cc") is not None
