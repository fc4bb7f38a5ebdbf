"""Typed signals of a recorded video: pose, face, transcript, audio, frames and metrics.

Each native module holds one data type and the provider that builds it:
``scalar_measure``, ``body_keypoints``, ``head_landmarks``, ``spoken_words``,
``sound_signal`` and ``frame_stream``.
"""

__version__ = "0.1.0"
