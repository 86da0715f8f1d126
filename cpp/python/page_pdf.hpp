// `Page.pdf`, bound for now as the static `Engine._page_pdf(page, *, path=None)`.
#pragma once

#include "python/py.hpp"

namespace tamberlind::python {

PyObject* page_pdf(PyObject* unused, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tamberlind::python
