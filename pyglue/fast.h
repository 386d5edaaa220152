// Fast paths for the per-frame work of the receive and send paths: byte
// lists in and out, and dictionary inserts with a hash computed once or into
// a presized table. Every fast path gives the same observable result as the
// plain Python operation it replaces.
#pragma once

#include "pyglue.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#if PY_VERSION_HEX >= 0x030D0000 && !defined(Py_GIL_DISABLED)
// Exported by CPython but declared only in its internal headers since 3.13.
extern "C" PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject* mp, PyObject* key, PyObject* item, Py_hash_t hash);
#endif

namespace pyglue {

// A list of byte values as C bytes, without allocating for frame-sized data.
class ByteBuffer {
 public:
  const uint8_t* data() const { return big_.empty() ? small_ : big_.data(); }
  size_t size() const { return size_; }

  uint8_t* resize(size_t n) {
    size_ = n;
    if (n <= sizeof small_) {
      big_.clear();
      return small_;
    }
    big_.resize(n);
    return big_.data();
  }

 private:
  uint8_t small_[64];
  std::vector<uint8_t> big_;
  size_t size_ = 0;
};

// Fills out with the elements of a list of byte values. Exact ints 0..255 are
// read directly; for anything else the list goes through bytes(), so other
// integer kinds are accepted as bytes() accepts them and anything else raises
// bytes()' own TypeError or ValueError.
inline void list_bytes(py::handle list, ByteBuffer& out) {
  PyObject* l = list.ptr();
  const Py_ssize_t n = PyList_GET_SIZE(l);
  uint8_t* p = out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(l, i);
    if (PyLong_CheckExact(item)) {
#if PY_VERSION_HEX >= 0x030C0000
      if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
        const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item));
        if (v >= 0 && v <= 255) {
          p[i] = static_cast<uint8_t>(v);
          continue;
        }
      }
#else
      int overflow = 0;
      const long v = PyLong_AsLongAndOverflow(item, &overflow);
      if (!overflow && v >= 0 && v <= 255) {
        p[i] = static_cast<uint8_t>(v);
        continue;
      }
#endif
    }
    PyObject* b = PyBytes_FromObject(l);
    if (!b) throw py::error_already_set();
    const Py_ssize_t m = PyBytes_GET_SIZE(b);
    std::memcpy(out.resize(static_cast<size_t>(m)), PyBytes_AS_STRING(b), static_cast<size_t>(m));
    Py_DECREF(b);
    return;
  }
}

// A new list of ints from C bytes (small ints are shared, nothing allocates
// per element): a payload built in C++, or bytes read from a port.
inline py::list bytes_list(const uint8_t* p, size_t n) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
  if (!l) throw py::error_already_set();
  for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), PyLong_FromLong(p[i]));
  return py::reinterpret_steal<py::list>(l);
}

// The same for bytes written out: bytes_list({action, code}).
inline py::list bytes_list(std::initializer_list<uint8_t> bytes) { return bytes_list(bytes.begin(), bytes.size()); }

// d[key] = value where hash(key) was computed once beforehand (enum members
// hash through a Python-level __hash__, which would dominate a small frame).
inline void dict_set_known_hash(PyObject* d, PyObject* key, PyObject* value, Py_hash_t hash) {
#if !defined(Py_GIL_DISABLED)
  if (_PyDict_SetItem_KnownHash(d, key, value, hash) < 0) throw py::error_already_set();
#else
  (void)hash;
  if (PyDict_SetItem(d, key, value) < 0) throw py::error_already_set();
#endif
}

// A new dict with room for n entries without resizing.
inline py::object presized_dict(Py_ssize_t n) {
  PyObject* d = _PyDict_NewPresized(n);
  if (!d) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(d);
}

}  // namespace pyglue
