# JUCE's modules are compiled once, into one static library that every target links.
# The module targets Debian installs are interface libraries that would otherwise add
# their sources to each consumer.
find_package(JUCE 7.0.5 EXACT CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(OSTREVANE_JUCE_SYS REQUIRED IMPORTED_TARGET
  alsa jack fontconfig libcurl x11 xext xinerama xrandr xcursor gl)

# The codecs and image and font libraries JUCE's formats call are linked in from their
# archives: a start then maps and relocates none of them (they are a dozen of the
# loader's libraries), and only the code the program uses is taken. GTK's own copies,
# which a windowed start maps, stay separate: the program exports none of their symbols.
# Without an archive the shared library is linked as before.
pkg_check_modules(OSTREVANE_JUCE_CODECS REQUIRED flac vorbis vorbisenc vorbisfile ogg libpng libjpeg freetype2)
set(OSTREVANE_JUCE_CODEC_LIBRARIES)
set(OSTREVANE_JUCE_CODEC_ARCHIVES)
foreach(name FLAC vorbisenc vorbisfile vorbis ogg freetype png16 jpeg brotlidec brotlicommon)
  find_library(OSTREVANE_STATIC_${name} NAMES lib${name}.a)
  if(OSTREVANE_STATIC_${name})
    list(APPEND OSTREVANE_JUCE_CODEC_LIBRARIES "${OSTREVANE_STATIC_${name}}")
    list(APPEND OSTREVANE_JUCE_CODEC_ARCHIVES lib${name}.a)
  else()
    list(APPEND OSTREVANE_JUCE_CODEC_LIBRARIES ${name})
  endif()
endforeach()
list(APPEND OSTREVANE_JUCE_CODEC_LIBRARIES z m)

add_library(ostrevane_juce STATIC)
target_link_libraries(ostrevane_juce
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures
    juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
    juce::juce_audio_basics juce::juce_audio_devices juce::juce_audio_formats
    juce::juce_audio_processors juce::juce_audio_utils juce::juce_dsp juce::juce_cryptography
  PUBLIC
    juce::juce_recommended_config_flags
    # Ahead of the system libraries: fontconfig's flags name the shared FreeType too.
    ${OSTREVANE_JUCE_CODEC_LIBRARIES}
    PkgConfig::OSTREVANE_JUCE_SYS
    Threads::Threads ${CMAKE_DL_LIBS} rt)

set(OSTREVANE_JUCE_DEFINITIONS
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=1
  JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
  JUCE_PLUGINHOST_VST3=1
  JUCE_PLUGINHOST_LV2=1
  JUCE_PLUGINHOST_VST=0
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_USE_MP3AUDIOFORMAT=1
  JUCE_USE_FLAC=1
  JUCE_USE_OGGVORBIS=1
  JUCE_INCLUDE_FLAC_CODE=0
  JUCE_INCLUDE_OGGVORBIS_CODE=0
  JUCE_ALSA=1
  JUCE_JACK=1
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_STRICT_REFCOUNTEDPOINTER=1
  JUCE_STANDALONE_APPLICATION=1
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1)
target_compile_definitions(ostrevane_juce PUBLIC ${OSTREVANE_JUCE_DEFINITIONS})
target_include_directories(ostrevane_juce SYSTEM PUBLIC ${OSTREVANE_JUCE_CODECS_INCLUDE_DIRS})
# The linked-in copies stay the program's own: a library that names them (fontconfig
# names FreeType) would otherwise have them exported, and GTK's copies bound to them.
if(OSTREVANE_JUCE_CODEC_ARCHIVES)
  list(JOIN OSTREVANE_JUCE_CODEC_ARCHIVES ":" archives)
  target_link_options(ostrevane_juce INTERFACE "LINKER:--exclude-libs,${archives}")
endif()

# Consumers see JUCE's headers and module flags, not its sources.
target_include_directories(ostrevane_juce SYSTEM INTERFACE
  $<TARGET_PROPERTY:ostrevane_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(ostrevane_juce INTERFACE
  $<TARGET_PROPERTY:ostrevane_juce,COMPILE_DEFINITIONS>)
# JUCE's own code is not ours: no warnings-as-errors there.
target_compile_options(ostrevane_juce PRIVATE -w)

find_package(Threads REQUIRED)

# JACK lists every client by the name it opens with: this one is the workstation.
set_source_files_properties("${JUCE_MODULES_DIR}/juce_audio_devices/juce_audio_devices.cpp"
  TARGET_DIRECTORY ostrevane_juce
  PROPERTIES COMPILE_DEFINITIONS "JUCE_JACK_CLIENT_NAME=\"Ostrevane Pro\"")
