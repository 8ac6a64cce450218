/*
 * Media buffer of the server: a queue of audio chunks and events between a
 * writer thread and the media thread. Every operation takes the buffer's own
 * lock, so one thread may write while another reads.
 */
#ifndef MPF_BUFFER_H
#define MPF_BUFFER_H

#include "mpf_stream.h"

APT_BEGIN_EXTERN_C

typedef struct mpf_buffer_t mpf_buffer_t;

/** An empty buffer whose chunks are allocated from pool. */
APT_DECLARE(mpf_buffer_t *) mpf_buffer_create(apr_pool_t *pool);
/** Releases the buffer's lock; the memory goes with the pool. */
APT_DECLARE(void) mpf_buffer_destroy(mpf_buffer_t *buffer);
/** Appends a copy of size bytes as one audio chunk. */
APT_DECLARE(apt_bool_t) mpf_buffer_audio_write(mpf_buffer_t *buffer, void *data, apr_size_t size);
/** Appends an event marker of the given frame type. */
APT_DECLARE(apt_bool_t) mpf_buffer_event_write(mpf_buffer_t *buffer, int event_type);
/**
 * Fills frame->codec_frame from the head of the queue, zeros for what is
 * missing. Adds MEDIA_FRAME_TYPE_AUDIO when audio was taken and the event's
 * type when an event marker was taken (reading stops at the marker).
 */
APT_DECLARE(apt_bool_t) mpf_buffer_frame_read(mpf_buffer_t *buffer, mpf_frame_t *frame);
/** Audio bytes queued and not yet read. */
APT_DECLARE(apr_size_t) mpf_buffer_get_size(const mpf_buffer_t *buffer);

APT_END_EXTERN_C

#endif /* MPF_BUFFER_H */
