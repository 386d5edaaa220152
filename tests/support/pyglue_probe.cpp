// A module for the tests of the interop layer itself: it makes, on request,
// what no module of the package may make (a class whose documented order
// and members disagree, a function that ends its own thread).
#include <pthread.h>

#include <string>
#include <vector>

#include "pyglue.h"

namespace py = pybind11;
using namespace pyglue;

namespace {

// A class built as the package's large modules build theirs: members kept
// aside, then put on the class in `order`. Each name of `defined` becomes a
// member (None).
py::object class_in_order(py::module_ module, const py::list& defined, const py::list& order) {
  ClassBuilder builder(module, "Ordered", py::tuple(), nullptr);
  builder.defer_members();
  for (py::handle name : defined) builder.attr(py::str(name).cast<std::string>().c_str(), py::none());
  std::vector<std::string> names;
  for (py::handle name : order) names.push_back(py::str(name).cast<std::string>());
  std::vector<const char*> listed;
  for (const std::string& name : names) listed.push_back(name.c_str());
  return builder.finish_in_order("Ordered", listed);
}

// pthread_exit from inside a declared function, without the GIL: the thread
// ends by a forced unwind through the function's frames.
void end_this_thread() {
  PyEval_SaveThread();
  pthread_exit(nullptr);
}

}  // namespace

PYGLUE_MODULE(_pyglue_probe, m) {
  py::module_ module = m;
  function(m, "class_in_order", params(arg<conv::List>("defined"), arg<conv::List>("order")), nullptr, nullptr,
           [module](py::list defined, py::list order) { return class_in_order(module, defined, order); });
  function(m, "end_this_thread", params(), nullptr, nullptr, &end_this_thread);
}
