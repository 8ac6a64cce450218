/*
 * Media framework of the server: frames, codec capabilities, audio streams and
 * terminations. The media thread reads a source stream once per frame.
 */
#ifndef MPF_STREAM_H
#define MPF_STREAM_H

#include "apt.h"

APT_BEGIN_EXTERN_C

/* Frame type flags. */
#define MEDIA_FRAME_TYPE_NONE 0x0
#define MEDIA_FRAME_TYPE_AUDIO 0x1
#define MEDIA_FRAME_TYPE_VIDEO 0x2
#define MEDIA_FRAME_TYPE_EVENT 0x4

typedef struct mpf_codec_frame_t {
  void *buffer;
  apr_size_t size;
} mpf_codec_frame_t;

typedef struct mpf_frame_t {
  int type;
  int marker;
  mpf_codec_frame_t codec_frame;
} mpf_frame_t;

/* Sample rate flags of a codec capability. */
enum {
  MPF_SAMPLE_RATE_NONE = 0x00,
  MPF_SAMPLE_RATE_8000 = 0x01,
  MPF_SAMPLE_RATE_16000 = 0x02,
  MPF_SAMPLE_RATE_32000 = 0x04,
  MPF_SAMPLE_RATE_48000 = 0x08
};

typedef enum {
  STREAM_DIRECTION_NONE = 0x0,
  STREAM_DIRECTION_SEND = 0x1,
  STREAM_DIRECTION_RECEIVE = 0x2,
  STREAM_DIRECTION_DUPLEX = 0x3
} mpf_stream_direction_e;

typedef struct mpf_codec_attribs_t {
  apt_str_t name;
  int sample_rates;
} mpf_codec_attribs_t;

/** List of codec attributes (mpf_codec_attribs_t elements). */
typedef struct mpf_codec_capabilities_t {
  apr_array_header_t attrib_arr;
} mpf_codec_capabilities_t;

typedef struct mpf_stream_capabilities_t {
  mpf_stream_direction_e direction;
  mpf_codec_capabilities_t codecs;
} mpf_stream_capabilities_t;

typedef struct mpf_codec_t mpf_codec_t;
typedef struct mpf_audio_stream_t mpf_audio_stream_t;

typedef struct mpf_audio_stream_vtable_t {
  apt_bool_t (*destroy)(mpf_audio_stream_t *stream);
  apt_bool_t (*open_rx)(mpf_audio_stream_t *stream, mpf_codec_t *codec);
  apt_bool_t (*close_rx)(mpf_audio_stream_t *stream);
  apt_bool_t (*read_frame)(mpf_audio_stream_t *stream, mpf_frame_t *frame);
  apt_bool_t (*open_tx)(mpf_audio_stream_t *stream, mpf_codec_t *codec);
  apt_bool_t (*close_tx)(mpf_audio_stream_t *stream);
  apt_bool_t (*write_frame)(mpf_audio_stream_t *stream, const mpf_frame_t *frame);
  void (*trace)(mpf_audio_stream_t *stream, mpf_stream_direction_e direction, void *output);
} mpf_audio_stream_vtable_t;

struct mpf_audio_stream_t {
  void *obj;
  const mpf_audio_stream_vtable_t *vtable;
  mpf_stream_capabilities_t *capabilities;
  mpf_stream_direction_e direction;
};

typedef struct mpf_termination_t {
  apr_pool_t *pool;
  mpf_audio_stream_t *audio_stream;
} mpf_termination_t;

/** A capability set of a source (receive-direction) stream with no codec yet. */
APT_DECLARE(mpf_stream_capabilities_t *) mpf_source_stream_capabilities_create(apr_pool_t *pool);
/** Adds a codec with the given sample rate flags. */
APT_DECLARE(apt_bool_t)
mpf_codec_capabilities_add(mpf_codec_capabilities_t *capabilities, int sample_rates,
                           const char *codec_name);

APT_END_EXTERN_C

#endif /* MPF_STREAM_H */
