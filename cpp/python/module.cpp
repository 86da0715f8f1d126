// tamberlind._native: the engine's face to Python. It is written against the CPython limited
// API (abi3) with multi-phase initialisation, so one build serves every CPython from 3.10 on.
// The engine's classes are registered here as their capabilities land.
#define Py_LIMITED_API 0x030A0000
#include <Python.h>

namespace {

PyModuleDef_Slot module_slots[] = {
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tamberlind._native",
    "The tamberlind engine: a pool of headless Chromium pages driven over the DevTools protocol.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) {
  return PyModuleDef_Init(&module_def);
}
