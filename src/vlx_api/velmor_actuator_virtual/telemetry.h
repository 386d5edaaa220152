// The telemetry columns of VirtualActuatorLog, written once: the log's
// fields and annotations, its plain `_append` and the native tick loop all
// read this table, so a column cannot be added to one and missed by another.
// Both fill the columns with the same room ahead (RoomAhead, below).
#pragma once

#include <Python.h>

#include <cstddef>

namespace vlx_virtual {

// One signal column: the log field, the wrapper's structure view and field it
// samples, the field's annotation, and whether the model may lack the field
// (a missing optional input is sampled as the module's `nan`).
struct Column {
  const char* field;
  const char* view;
  const char* attr;
  const char* annotation;
  bool optional;
};

inline constexpr Column kSignalColumns[] = {
    {"enable", "info", "enable", "list[float]", false},
    {"temp_winding", "info", "temp_winding", "list[float]", false},
    {"T_fb", "info", "T_fb", "list[float]", false},
    {"T_ref", "info", "T_ref", "list[float]", false},
    {"id_fb", "info", "id_fb", "list[float]", false},
    {"id_ref", "info", "id_ref", "list[float]", false},
    {"iq_fb", "info", "iq_fb", "list[float]", false},
    {"iq_ref", "info", "iq_ref", "list[float]", false},
    {"pos_fb", "info", "pos_fb", "list[float]", false},
    {"pos_ref", "info", "pos_ref", "list[float]", false},
    {"spd_fb", "info", "spd_fb", "list[float]", false},
    {"spd_ref", "info", "spd_ref", "list[float]", false},
    {"vd_ref", "info", "vd_ref", "list[float]", false},
    {"vq_ref", "info", "vq_ref", "list[float]", false},
    {"m_Te", "motor", "m_Te", "list[float]", false},
    {"m_Tl", "motor", "m_Tl", "list[float]", false},
    {"m_acc", "motor", "m_acc", "list[float]", false},
    {"m_eff_elec", "motor", "m_eff_elec", "list[float]", false},
    {"m_eff_mec", "motor", "m_eff_mec", "list[float]", false},
    {"m_i_dc", "motor", "m_i_dc", "list[float]", false},
    {"m_ia", "motor", "m_ia", "list[float]", false},
    {"m_ib", "motor", "m_ib", "list[float]", false},
    {"m_ic", "motor", "m_ic", "list[float]", false},
    {"m_id", "motor", "m_id", "list[float]", false},
    {"m_iq", "motor", "m_iq", "list[float]", false},
    {"m_pos1", "motor", "m_pos1", "list[float]", false},
    {"m_pos2", "motor", "m_pos2", "list[float]", false},
    {"m_pwr_dc", "motor", "m_pwr_dc", "list[float]", false},
    {"m_pwr_elec", "motor", "m_pwr_elec", "list[float]", false},
    {"m_pwr_mec", "motor", "m_pwr_mec", "list[float]", false},
    {"m_spd1", "motor", "m_spd1", "list[float]", false},
    {"m_spd2", "motor", "m_spd2", "list[float]", false},
    {"m_va", "motor", "m_va", "list[float]", false},
    {"m_vb", "motor", "m_vb", "list[float]", false},
    {"m_vc", "motor", "m_vc", "list[float]", false},
    {"m_vd", "motor", "m_vd", "list[float]", false},
    {"m_vq", "motor", "m_vq", "list[float]", false},
    {"meas_turn", "meas", "turn", "list[int]", false},
    {"meas_turn2", "meas", "turn2", "list[int]", false},
    {"meas_T", "meas", "T", "list[float]", false},
    {"meas_e_pos", "meas", "e_pos", "list[float]", false},
    {"meas_pos", "meas", "pos", "list[float]", false},
    {"meas_pos2", "meas", "pos2", "list[float]", false},
    {"meas_spd", "meas", "spd", "list[float]", false},
    {"meas_spd2", "meas", "spd2", "list[float]", false},
    {"inp_ref", "inp", "Reference", "list[float]", false},
    {"inp_load", "inp", "Load", "list[float]", false},
    {"inp_t_adc", "inp", "T_ADC", "list[float]", true},
    {"inp_ref_ff_torque", "inp", "ref_ff_torque", "list[float]", true},
    {"inp_ref_impedance_spd", "inp", "ref_impedance_spd", "list[float]", true},
    {"inp_ref_impedance_acel", "inp", "ref_impedance_acel", "list[float]", true},
    {"inp_control_type", "inp", "ControlType", "list[int]", false},
    {"inp_enable", "inp", "Enable", "list[bool]", false},
    {"inp_reset_pos", "inp", "ResetPos", "list[bool]", false},
    {"debug_T_fb_max", "debug", "T_fb_max", "list[bool]", false},
    {"debug_T_ref_max", "debug", "T_ref_max", "list[bool]", false},
    {"debug_i_max", "debug", "i_max", "list[bool]", false},
    {"debug_pos_fb_max", "debug", "pos_fb_max", "list[bool]", false},
    {"debug_pos_fb_min", "debug", "pos_fb_min", "list[bool]", false},
    {"debug_pos_ref_max", "debug", "pos_ref_max", "list[bool]", false},
    {"debug_pos_ref_min", "debug", "pos_ref_min", "list[bool]", false},
    {"debug_spd_fb_max", "debug", "spd_fb_max", "list[bool]", false},
    {"debug_spd_ref_max", "debug", "spd_ref_max", "list[bool]", false},
    {"debug_spd_ref_min", "debug", "spd_ref_min", "list[bool]", false},
};

inline constexpr size_t kSignalCount = sizeof(kSignalColumns) / sizeof(kSignalColumns[0]);
static_assert(kSignalCount == 64, "the log samples 64 signals");

// The structure views the samples come from, in the order they are first read.
inline constexpr const char* kViews[] = {"info", "motor", "meas", "inp", "debug"};
inline constexpr size_t kViewCount = sizeof(kViews) / sizeof(kViews[0]);

// The stamp column, declared after the signals but filled first; it counts
// the samples of this column.
inline constexpr const char* kTimeColumn = "time";
inline constexpr const char* kCountedColumn = "T_fb";
inline constexpr size_t kColumnCount = kSignalCount + 1;

// Room ahead in long columns.
//
// A full list grows by about an eighth, and growing may copy it: glibc serves
// blocks below its mmap threshold from the heap, where a block that cannot
// grow in place is copied, and once the process has freed a large block the
// threshold rises to that block's size (up to 32 MB). The columns have one
// length, so by the list's own rule they all fill at the same tick: 65 copies
// of up to tens of MB back to back, with the GIL held, and over a long run
// copies of about eight times each column's final size.
//
// So a column of kRoomFrom samples or more is given room before it fills:
// when less than 1/kRoomReserveDivisor of its length is left (kRoomLeast at
// the least), its capacity becomes half its length again (three copies of
// its final size in all). The sampler does that in turns, each copying at
// most kRoomBudget bytes (at least one column): the plain sample at every
// call, the native loop at a call's start and after each of its switch
// points, where other threads run. The reserve lasts until every column has
// had its turn (tick_loop.cpp checks that against the loop's longest
// stretch). Shorter columns grow by the list's own rule, as every list below
// glibc's default mmap threshold (128 KB) does; a long log's lists keep up to
// half their length again in spare slots.
inline constexpr Py_ssize_t kRoomFrom = Py_ssize_t{1} << 14;  // 128 KB of slots
inline constexpr Py_ssize_t kRoomReserveDivisor = 24;
inline constexpr Py_ssize_t kRoomLeast = 1024;
inline constexpr size_t kRoomBudget = size_t{4} << 20;

// One turn of room ahead: offer it every column (a real list) in turn.
class RoomAhead {
 public:
  void offer(PyObject* column);

 private:
  size_t copied_ = 0;  // bytes this turn may have copied
};

}  // namespace vlx_virtual
