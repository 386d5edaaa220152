// Python interop shared by every vlx_api extension module.
//
// The library's classes are ordinary Python classes made at import time with
// type(name, bases, namespace); their methods are C++ functions declared once
// (declare.h) and bound as methods. Instance state lives in the instance
// __dict__, and methods reach each other through the instance, so subclasses
// and monkeypatching behave as they would with a class written in Python.
//
//   convert.h      errors, interned names, argument conversion and converters
//   calls.h        calls that may release the GIL and survive interpreter exit; locks; try/finally
//   diagnostics.h  warnings at the caller's line, logging, str.format
//   function.h     the function object every C++ function lives in; argument binding
//   declare.h      functions declared once: signature, defaults, annotations, conversion
//   classes.h      classes, methods, properties, deprecated aliases, enums, super()
//   module.h       module definition, sibling imports, globals read at call time, request limits
//   fast.h         byte lists and dictionary inserts of the per-frame paths
//   optattr.h      attribute presence with Python's rules
#pragma once

#include "convert.h"
#include "calls.h"
#include "diagnostics.h"
#include "function.h"
#include "declare.h"
#include "classes.h"
#include "module.h"
#include "optattr.h"
