// Keyboard and Mouse: a page's input devices, `page.keyboard` and `page.mouse`. Each holds the
// page's slot, like a locator; their methods are entries of the binding table (operations.hpp).
#include "python/classes.hpp"
#include "python/operations.hpp"

namespace tamberlind::python {
namespace {

// Serves both device classes, since their instances share one layout. It deletes only this
// object's share of the slot, which lives on while the page or a locator still holds it.
void device_dealloc(PyObject* self) {
  delete reinterpret_cast<SlotObject*>(self)->slot;
  free_instance(self);
}

PyMethodDef keyboard_methods[] = {
    ops::KeyPress::page_method(), ops::KeyDown::page_method(),    ops::KeyUp::page_method(),
    ops::Type::page_method(),     ops::InsertText::page_method(), {nullptr, nullptr, 0, nullptr},
};

// CPython reads the table up to the null row, so a new operation must go above it.
PyMethodDef mouse_methods[] = {
    ops::MouseMove::page_method(),     ops::MouseDown::page_method(),
    ops::MouseUp::page_method(),       ops::MouseClick::page_method(),
    ops::MouseDblclick::page_method(), ops::MouseWheel::page_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot keyboard_slots[] = {
    {Py_tp_doc, const_cast<char*>("The page's keyboard. Keys are named as `KeyboardEvent.key` "
                                  "spells them (\"a\", \"A\", \"Enter\", \"ArrowLeft\", "
                                  "\"Shift\"), or by `KeyboardEvent.code` (\"KeyA\"); "
                                  "combinations join them with \"+\" (\"Control+A\").")},
    {Py_tp_dealloc, reinterpret_cast<void*>(device_dealloc)},
    {Py_tp_methods, keyboard_methods},
    {0, nullptr},
};

PyType_Slot mouse_slots[] = {
    {Py_tp_doc, const_cast<char*>("The page's mouse, in CSS pixels of the viewport. Its position "
                                  "and held buttons last from call to call.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(device_dealloc)},
    {Py_tp_methods, mouse_methods},
    {0, nullptr},
};

// Python code cannot create either device. The deallocator and the operations count on a slot that
// `new_input_device` has set.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

// `device` picks which of the two types to allocate; everything else is the same for both. The
// module comes from the page's type, as no defining class is passed here.
PyObject* new_input_device(PyObject* page, Class device) {
  PyObject* module = module_of_type(Py_TYPE(page));
  if (module == nullptr) return nullptr;
  auto* o = alloc_instance<SlotObject>(state_of(module).type(device));
  if (o == nullptr) return nullptr;
  // A copy of the page's shared pointer: the device works on the very same slot as the page, and
  // keeps it alive without holding a reference to the page object.
  o->slot = new std::shared_ptr<PageSlot>(slot_of(page));
  return reinterpret_cast<PyObject*>(o);
}

PyType_Spec keyboard_spec = {"tamberlind._native.Keyboard", sizeof(SlotObject), 0, kFlags,
                             keyboard_slots};
PyType_Spec mouse_spec = {"tamberlind._native.Mouse", sizeof(SlotObject), 0, kFlags, mouse_slots};

}  // namespace tamberlind::python
