# Tests that run the publisher tools as programs need them built first.
foreach(test_target e2e_veltrano_tag_test e2e_veltrano_publish_test e2e_distribution_server_test
                    e2e_distribution_server_hostile_test e2e_caching_proxy_test e2e_published_installation_test
                    e2e_https_installation_test)
  if(TARGET ${test_target})
    foreach(tool veltrano-tag veltrano-publish veltrano-serve)
      if(TARGET ${tool})
        add_dependencies(${test_target} ${tool})
      endif()
    endforeach()
  endif()
endforeach()

# The whole installation also runs the development installer.
foreach(test_target e2e_published_installation_test e2e_https_installation_test)
  if(TARGET ${test_target} AND TARGET veltrano-installer-dev)
    add_dependencies(${test_target} veltrano-installer-dev)
  endif()
endforeach()
if(TARGET e2e_connection_limit_installation_test AND TARGET veltrano-installer-dev AND TARGET veltrano-publish)
  add_dependencies(e2e_connection_limit_installation_test veltrano-installer-dev veltrano-publish)
endif()

# veltrano-check is run against what veltrano-publish writes and veltrano-serve serves.
if(TARGET e2e_veltrano_check_test AND TARGET veltrano-check)
  add_dependencies(e2e_veltrano_check_test veltrano-check veltrano-publish veltrano-serve)
endif()
