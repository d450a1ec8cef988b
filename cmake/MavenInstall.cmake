# Lays the jars of a build tree out in a Maven local repository as Maven's
# install does: jar, sources, Javadoc and pom under the coordinates the jar
# carries, the artifact's maven-metadata-local.xml (versions already there kept)
# and _remote.repositories marking them installed here, so an offline build
# resolves them.
#   cmake -DTREE=build/linux -DREPOSITORY=$HOME/.m2/repository -P cmake/MavenInstall.cmake
foreach(variable TREE REPOSITORY)
  if(NOT ${variable})
    message(FATAL_ERROR "MavenInstall: ${variable} is not set")
  endif()
endforeach()
file(GLOB properties_file ${TREE}/jar-maven/META-INF/maven/*/*/pom.properties)
list(LENGTH properties_file found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "MavenInstall: ${TREE} holds no pom.properties of the jar: build it first")
endif()
get_filename_component(maven_dir ${properties_file} DIRECTORY)
file(STRINGS ${properties_file} lines REGEX "^(groupId|artifactId|version)=")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^([a-zA-Z]+)=(.*)$" "\\1;\\2" pair "${line}")
  list(GET pair 0 key)
  list(GET pair 1 value)
  set(${key} ${value})
endforeach()

string(REPLACE "." "/" group_path ${groupId})
set(artifact_dir ${REPOSITORY}/${group_path}/${artifactId})
set(version_dir ${artifact_dir}/${version})
set(base ${artifactId}-${version})
file(MAKE_DIRECTORY ${version_dir})
foreach(pair "tarvonio.jar|${base}.jar" "tarvonio-sources.jar|${base}-sources.jar"
             "tarvonio-javadoc.jar|${base}-javadoc.jar")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(NOT EXISTS ${TREE}/${from})
    message(FATAL_ERROR "MavenInstall: ${TREE}/${from} is missing: build it first")
  endif()
  configure_file(${TREE}/${from} ${version_dir}/${to} COPYONLY)
endforeach()
configure_file(${maven_dir}/pom.xml ${version_dir}/${base}.pom COPYONLY)
# An empty repository after '>' is Maven's mark for an artifact installed here, not downloaded.
file(WRITE ${version_dir}/_remote.repositories "${base}.jar>=
${base}-sources.jar>=
${base}-javadoc.jar>=
${base}.pom>=
")

set(metadata ${artifact_dir}/maven-metadata-local.xml)
set(versions ${version})
if(EXISTS ${metadata})
  file(STRINGS ${metadata} known REGEX "<version>[^<]+</version>")
  foreach(line IN LISTS known)
    string(REGEX REPLACE ".*<version>([^<]+)</version>.*" "\\1" known_version "${line}")
    list(APPEND versions ${known_version})
  endforeach()
endif()
list(REMOVE_DUPLICATES versions)
list(SORT versions COMPARE NATURAL)
list(GET versions -1 newest)
set(version_lines "")
foreach(each IN LISTS versions)
  string(APPEND version_lines "      <version>${each}</version>\n")
endforeach()
string(TIMESTAMP now "%Y%m%d%H%M%S" UTC)
file(WRITE ${metadata} "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<metadata>
  <groupId>${groupId}</groupId>
  <artifactId>${artifactId}</artifactId>
  <versioning>
    <latest>${newest}</latest>
    <release>${newest}</release>
    <versions>
${version_lines}    </versions>
    <lastUpdated>${now}</lastUpdated>
  </versioning>
</metadata>
")
message(STATUS "installed ${groupId}:${artifactId}:${version} in ${REPOSITORY}")
