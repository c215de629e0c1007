#pragma once

// LunvarisTexture as an Objective-C host sees it. The class is registered with
// the runtime when liblunvaris-texture-objc.so loads; link that library with
// -Wl,--no-as-needed (a host that only names the class uses none of its C
// symbols). Every method forwards to the library's C++ LunvarisTexture.

#import <Foundation/Foundation.h>
#include <stdint.h>

#include "LunvarisTexture/texture/LunvarisTextureVersion.h"

// Platform objects, not Objective-C objects: opaque counted references that the
// library's platform layer owns. Pass them on as they are; never send them
// messages. The names match the platform's own types, so the pointers mean the
// same thing to C++ code.
typedef struct CVMetalTextureCache* CVMetalTextureCacheRef;
typedef struct CVMetalTexture* CVMetalTextureRef;
typedef struct MTLDevice MTLDevice;
typedef struct MTLTexture MTLTexture;

/// An off-screen render target: a texture that views the memory of a pixel
/// buffer, so that a renderer and the CPU see the same pixels.
///
/// Lifetime: when the last reference to an instance goes, it drops the platform
/// objects it holds (pixel buffer, attribute record, cache, device, Core Video
/// texture, texture, in that order); it neither flushes the cache nor runs
/// -destroyTexture.
///
/// Threading: none inside; use an instance from one thread at a time.
///
/// Subclasses inherit every method; a subclass that overrides -dealloc or an
/// initialiser calls super's as usual. A subclass may override the five
/// properties' accessors: -fillColor, -getTextureBytes and -destroyTexture
/// read and write those fields by sending these messages, so they use the
/// overrides (the read-back sends -metalTexture; teardown sends
/// -cvMetalTextureCache, then -setMetalTexture:, -setCvMetalTexture:,
/// -setMetalDevice: and -setCvMetalTextureCache: with NULL, each once; the fill
/// sends none). The initialisers send none of them. An exception an override
/// raises passes through the operation to the caller. Before an initialiser
/// has run, every message is harmless: getters answer NULL or -1 and the rest
/// does nothing.
@interface LunvarisTexture : NSObject {
 @private
  // The instance's C++ object. Declared so that a subclass's own instance
  // variables are laid out after it.
  void* _texture;
}

/// An empty instance: no platform objects, address -1.
- (id)init;
/// Makes the device, a pixel buffer of this size, a texture cache and a texture
/// that views the buffer, and publishes the texture's address. A failing step
/// prints its line on standard output, keeps what the earlier steps made and
/// leaves the address at -1. The instance is returned in every case.
- (id)initWithWidth:(int64_t)width height:(int64_t)height;

/// Paints every pixel of the pixel buffer opaque blue; without a buffer it
/// does nothing.
- (void)fillColor;
/// The texture's pixels as width x height x 4 packed RGBA bytes, row 0 first,
/// autoreleased (call it inside an autorelease pool); its bytes live as long as
/// the data object. nil, after the line "Metal texture is not available", when
/// there is no texture. The result is of a private NSData subclass: every
/// NSData initialiser sent to its class gives a valid object holding a copy of
/// the bytes given (bytes handed over are freed, or given to the deallocator).
- (NSData*)getTextureBytes;
/// Flushes the texture cache and drops the five platform objects; the address
/// stays. Safe in every state and more than once.
- (void)destroyTexture;

// The reference properties are counted platform references. A getter returns
// the stored reference without ownership: valid while the instance holds it.
// A setter stores what it is given, NULL included, without any check: it takes
// a reference on the new object and drops the one on the old.
@property(nonatomic) CVMetalTextureCacheRef cvMetalTextureCache;
@property(nonatomic) MTLDevice* metalDevice;
@property(nonatomic) CVMetalTextureRef cvMetalTexture;
/// Storing a texture leaves metalTextureAddress as it was.
@property(nonatomic) MTLTexture* metalTexture;
/// The address of the texture that creation made, or -1; owns nothing. Any
/// value may be stored; also reachable by key-value coding.
@property(nonatomic) int64_t metalTextureAddress;

@end
