"""A dynamic host, as FFI hosts are: loads the library and the Objective-C runtime
and reaches LunvarisTexture only through objc_getClass, sel_registerName and
objc_msg_lookup. Usage: ctypes_host.py PATH/TO/liblunvaris-texture-objc.so

Prints a line before each step, so that run_host.sh can check the library's own
lines in order; a failed check ends the run with a non-zero status."""

import _ctypes
import ctypes
import sys

library = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
runtime = ctypes.CDLL("libobjc.so.4")
runtime.objc_getClass.restype = ctypes.c_void_p
runtime.objc_getClass.argtypes = [ctypes.c_char_p]
runtime.sel_registerName.restype = ctypes.c_void_p
runtime.sel_registerName.argtypes = [ctypes.c_char_p]
runtime.objc_msg_lookup.restype = ctypes.c_void_p
runtime.objc_msg_lookup.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
runtime.objc_allocateClassPair.restype = ctypes.c_void_p
runtime.objc_allocateClassPair.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
runtime.class_addMethod.restype = ctypes.c_ubyte
runtime.class_addMethod.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p]
runtime.objc_registerClassPair.argtypes = [ctypes.c_void_p]


def send(receiver, selector, result=ctypes.c_void_p, arguments=()):
    """Sends a message; `arguments` are (ctypes type, value) pairs."""
    sel = runtime.sel_registerName(selector.encode())
    imp = runtime.objc_msg_lookup(receiver, sel)
    signature = ctypes.CFUNCTYPE(result, ctypes.c_void_p, ctypes.c_void_p,
                                 *[kind for kind, _ in arguments])
    return signature(imp)(receiver, sel, *[value for _, value in arguments])


def read_back(target):
    """The target's pixels as bytes, or None for a nil read-back."""
    data = send(target, "getTextureBytes")
    return data and ctypes.string_at(send(data, "bytes"), send(data, "length", ctypes.c_ulong))


def step(name):
    print("-- " + name, flush=True)


def check(condition, what):
    if not condition:
        sys.exit("check failed: " + what)


texture_class = runtime.objc_getClass(b"LunvarisTexture")
check(texture_class, "the class is registered under its name")
pool = send(send(runtime.objc_getClass(b"NSAutoreleasePool"), "alloc"), "init")

step("create")
width, height = 5, 3
texture = send(send(texture_class, "alloc"), "initWithWidth:height:",
               arguments=((ctypes.c_int64, width), (ctypes.c_int64, height)))
address = send(texture, "metalTextureAddress", ctypes.c_int64)
check(address != -1, "creation publishes an address")
check(address == send(texture, "metalTexture"), "the address is the texture's")

step("read back")
data = send(texture, "getTextureBytes")
check(data, "a ready target reads back")
length = send(data, "length", ctypes.c_ulong)
check(length == width * height * 4, "the read-back is width x height x 4 bytes")
check(ctypes.string_at(send(data, "bytes"), length) == bytes(length), "a new target is zero")

send(texture, "fillColor", None)
data = send(texture, "getTextureBytes")
length = send(data, "length", ctypes.c_ulong)
check(ctypes.string_at(send(data, "bytes"), length) == b"\x00\x00\xff\xff" * (width * height),
      "after a fill every pixel reads back opaque blue")

step("address by value")
send(texture, "setMetalTextureAddress:", None, ((ctypes.c_int64, -(2 ** 40)),))
check(send(texture, "metalTextureAddress", ctypes.c_int64) == -(2 ** 40),
      "the address takes any 64-bit value")
send(texture, "setMetalTextureAddress:", None, ((ctypes.c_int64, address),))

step("run-time subclass")
# A subclass made at run time whose -metalTexture is a Python callback: the
# read-back reads the texture it answers.
answers = []
asked = []


@ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
def metal_texture(receiver, selector):
    asked.append(receiver)
    return answers[-1]


subclass = runtime.objc_allocateClassPair(texture_class, b"PythonTexture", 0)
check(subclass, "a subclass can be made at run time")
check(runtime.class_addMethod(subclass, runtime.sel_registerName(b"metalTexture"),
                              ctypes.cast(metal_texture, ctypes.c_void_p), b"^{MTLTexture=}16@0:8"),
      "the subclass takes a method of its own")
runtime.objc_registerClassPair(subclass)
subclassed = send(send(subclass, "alloc"), "initWithWidth:height:",
                  arguments=((ctypes.c_int64, width), (ctypes.c_int64, height)))
check(asked == [], "creation sends no -metalTexture")
answers.append(send(texture, "metalTexture"))
check(read_back(subclassed) == b"\x00\x00\xff\xff" * (width * height),
      "the read-back reads the texture the override answers, filled blue")
check(asked == [subclassed], "the read-back asks the override once")
answers.append(None)
check(read_back(subclassed) is None, "an override that answers no texture reads back nil")
send(subclassed, "release", None)

step("tear down")
send(texture, "destroyTexture", None)
check(send(texture, "metalTexture") is None, "teardown drops the texture")
check(send(texture, "metalDevice") is None, "teardown drops the device")
check(send(texture, "metalTextureAddress", ctypes.c_int64) == address,
      "teardown keeps the address")
check(send(texture, "getTextureBytes") is None, "a torn-down target reads back nil")
send(texture, "release", None)

step("after dlclose")
_ctypes.dlclose(library._handle)
# The library stays mapped, so the registered class's methods still run.
texture = send(send(texture_class, "alloc"), "init")
check(send(texture, "metalTextureAddress", ctypes.c_int64) == -1, "an empty target has no address")
send(texture, "release", None)
send(pool, "release", None)
