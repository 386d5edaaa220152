// Test harness: loads a private copy of a built twin library, the way the
// runtime does, and drives it through its C interface.
#pragma once

#include "twin_model.h"
#include "twin_params.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace twin_test {

constexpr double kTs = TWIN_TS;

inline int steps_for(double seconds) {
    return static_cast<int>(std::lround(seconds / kTs));
}

// A copy of the library file in a directory of its own, loaded with local
// symbol binding, so every instance has its own static state.
class Library {
  public:
    explicit Library(const std::string &source = TWIN_TEST_LIBRARY) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vlx_twin_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        copy_ = dir_ / std::filesystem::path(source).filename();
        std::filesystem::copy_file(source, copy_);
        handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            throw std::runtime_error(dlerror());
        }
        inp = call<Inports_type *>("get_inports_ptr");
        imp = call<Impedance_type *>("get_impedance_ptr");
        pid = call<PID_type *>("get_pid_ptr");
        debug = call<Debug_type *>("get_debug_ptr");
        info = call<Info_type *>("get_info_ptr");
        lim = call<Limits_type *>("get_lim_ptr");
        meas = call<Meas_type *>("get_meas_ptr");
        motor = call<Motor_type *>("get_motor_ptr");
        initialize = function<void (*)(RT_MODEL_DT_T *)>("DT_initialize");
        step = function<void (*)(RT_MODEL_DT_T *)>("DT_step");
        terminate = function<void (*)(RT_MODEL_DT_T *)>("DT_terminate");
    }

    ~Library() {
        dlclose(handle_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    void *symbol(const char *name) const { return dlsym(handle_, name); }

    Inports_type *inp;
    Impedance_type *imp;
    PID_type *pid;
    Debug_type *debug;
    Info_type *info;
    Limits_type *lim;
    Meas_type *meas;
    Motor_type *motor;
    void (*initialize)(RT_MODEL_DT_T *);
    void (*step)(RT_MODEL_DT_T *);
    void (*terminate)(RT_MODEL_DT_T *);

  private:
    template <typename Fn>
    Fn function(const char *name) const {
        void *address = symbol(name);
        if (address == nullptr) {
            throw std::runtime_error(std::string("missing export ") + name);
        }
        return reinterpret_cast<Fn>(address);
    }

    template <typename T>
    T call(const char *name) const {
        return function<T (*)()>(name)();
    }

    std::filesystem::path dir_;
    std::filesystem::path copy_;
    void *handle_ = nullptr;
};

// One library copy with a model record whose blocks start zero-filled.
class Twin {
  public:
    Twin() : record{error, &blk, &zc, &dw} {}
    Twin(const Twin &) = delete;
    Twin &operator=(const Twin &) = delete;

    Library lib;
    B_DT_T blk{};
    DW_DT_T dw{};
    PrevZCX_DT_T zc{};
    char error[256]{};
    RT_MODEL_DT_T record;

    Inports_type &inp() { return *lib.inp; }
    Info_type &info() { return *lib.info; }
    Meas_type &meas() { return *lib.meas; }
    Motor_type &motor() { return *lib.motor; }
    Debug_type &debug() { return *lib.debug; }
    Limits_type &lim() { return *lib.lim; }
    PID_type &pid() { return *lib.pid; }
    Impedance_type &imp() { return *lib.imp; }

    // The runtime's initialisation: one simulated second with the motor on in
    // control type 1, one step off, one step with ResetPos raised (and left
    // raised), then `mode`. The motor is then switched on unless told not to.
    void start(int mode, bool enable = true) {
        lib.initialize(&record);
        inp().Enable = true;
        inp().ResetPos = false;
        inp().ControlType = 1;
        inp().Load = 0.0;
        inp().Reference = 0.0;
        step(steps_for(1.0));
        inp().Enable = false;
        step();
        inp().ResetPos = true;
        step();
        inp().ControlType = mode;
        inp().Enable = enable;
    }

    void step(int n = 1) {
        for (int i = 0; i < n; ++i) {
            lib.step(&record);
        }
    }

    // Steps for `seconds`, calling `each` after every step.
    void run(double seconds, const std::function<void()> &each = {}) {
        const int n = steps_for(seconds);
        for (int i = 0; i < n; ++i) {
            lib.step(&record);
            if (each) {
                each();
            }
        }
    }

    // Records `signal` after every step for `seconds`.
    std::vector<double> trace(double seconds, const std::function<double()> &signal) {
        std::vector<double> y;
        y.reserve(steps_for(seconds));
        run(seconds, [&] { y.push_back(signal()); });
        return y;
    }
};

// Step-response figures of a trace sampled every kTs.
struct StepFigures {
    double final_value;
    double overshoot;      // fraction of the step beyond the target, >= 0
    double rise_time;      // 10 % to 90 % of the step, s
    double settling_time;  // last exit from the band around the target, s
    int crossings;         // sign changes of the error once the target is reached
};

inline StepFigures step_figures(const std::vector<double> &y, double start, double target,
                                double band) {
    const double delta = target - start;
    StepFigures f{};
    f.final_value = y.back();
    double peak = 0.0;
    int t10 = -1;
    int t90 = -1;
    int reached = -1;
    for (size_t i = 0; i < y.size(); ++i) {
        const double progress = (y[i] - start) / delta;
        peak = std::max(peak, progress - 1.0);
        if (t10 < 0 && progress >= 0.1) {
            t10 = static_cast<int>(i);
        }
        if (t90 < 0 && progress >= 0.9) {
            t90 = static_cast<int>(i);
        }
        if (reached < 0 && progress >= 1.0) {
            reached = static_cast<int>(i);
        }
    }
    f.overshoot = peak;
    f.rise_time = (t10 >= 0 && t90 >= 0) ? (t90 - t10) * kTs : INFINITY;
    f.settling_time = 0.0;
    for (size_t i = y.size(); i-- > 0;) {
        if (std::fabs(y[i] - target) > band * std::fabs(delta)) {
            f.settling_time = (i + 1) * kTs;
            break;
        }
    }
    // Oscillation: sign changes of the error beyond a 0.1 % dead band.
    f.crossings = 0;
    if (reached >= 0) {
        const double dead_band = 1e-3 * std::fabs(delta);
        int previous = 0;
        for (size_t i = reached; i < y.size(); ++i) {
            const double e = y[i] - target;
            const int sign = e > dead_band ? 1 : (e < -dead_band ? -1 : 0);
            if (sign != 0) {
                if (previous != 0 && sign != previous) {
                    ++f.crossings;
                }
                previous = sign;
            }
        }
    }
    return f;
}

// Every real field of the output structures is finite.
#define TWIN_CHECK_FINITE_FIELD(type, name)            \
    if (!std::isfinite(static_cast<double>(s.name))) { \
        return #name;                                  \
    }
#define TWIN_SKIP_FIELD(type, name)
#if TWIN_FULL
#define TWIN_CHECK_OPTIONAL_FIELD TWIN_CHECK_FINITE_FIELD
#else
#define TWIN_CHECK_OPTIONAL_FIELD TWIN_SKIP_FIELD
#endif

inline const char *first_non_finite(const Info_type &s) {
    TWIN_INFO_FIELDS(TWIN_CHECK_FINITE_FIELD, TWIN_CHECK_OPTIONAL_FIELD)
    return nullptr;
}
inline const char *first_non_finite(const Meas_type &s) {
    TWIN_MEAS_FIELDS(TWIN_CHECK_FINITE_FIELD, TWIN_CHECK_OPTIONAL_FIELD)
    return nullptr;
}
inline const char *first_non_finite(const Motor_type &s) {
    TWIN_MOTOR_FIELDS(TWIN_CHECK_FINITE_FIELD, TWIN_CHECK_OPTIONAL_FIELD)
    return nullptr;
}
inline const char *first_non_finite(const DW_DT_T &s) {
    TWIN_DWORK_FIELDS(TWIN_CHECK_FINITE_FIELD, TWIN_CHECK_OPTIONAL_FIELD)
    return nullptr;
}

inline bool any_flag(const Debug_type &d) {
    return d.T_fb_max || d.T_ref_max || d.i_max || d.pos_fb_max || d.pos_fb_min || d.pos_ref_max ||
           d.pos_ref_min || d.spd_fb_max || d.spd_ref_max || d.spd_ref_min;
}

}  // namespace twin_test
